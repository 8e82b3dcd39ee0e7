#!/usr/bin/env python3
"""Writes the seed corpus of the ncellmeas target: the notifications of the
parser tests and of the simulated modem core's searches. Each seed is the
target's header (GCI limit, GCI capacity, GCI-line bits) and its lines."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

SERVING = '"0012BEEF","24412","0A1B",64,4800,6300,194,48,21,5000,1'
OTHER = '"0012BEF0","24491","0A1B",65535,0,6300,201,30,10,5100,0,0'
NORMAL = '0,"0012BEEF","24412","0A1B",64,6300,194,48,21,5000,6300,195,40,12,10,6400,196,35,8,20,4800'
GCI_SIM = ('0,"0012BEEF","24412","0A1B",64,4800,6300,194,48,21,5000,1,0,'
           '"0012BEF0","24412","0A1B",65535,0,6300,201,30,10,5100,0,0,'
           '"0012BEF1","24412","0A1C",65535,0,6400,202,28,9,5200,0,0')


def n(text):
    return "%NCELLMEAS: " + text + "\r\n"


seeds = {
    "normal_two_neighbours": (5, 2, 0, [NORMAL]),
    "normal_no_neighbours": (5, 2, 0, ['0,"0012BEEF","310410","0A1B",64,6300,194,48,21,5000']),
    "normal_failed_interrupted": (5, 2, 0, ["1", "2", '2,"00000001","24412","0A1B",64,6300,194,48,21,5000']),
    "normal_cell_ids": (5, 2, 0, ['0,"FFFFFFF","24412","0A1B",64,6300,194,48,21,5000',
                                  '0,"10000000","24412","0A1B",64,6300,194,48,21,5000',
                                  '0,"10000000000001","24412","0A1B",64,6300,194,48,21,5000']),
    "normal_bad_fields": (5, 2, 0, ['0,"12G4","24412","0A1B",64,6300,194,48,21,5000',
                                    '0,"0012BEEF","2441","0A1B",64,6300,194,48,21,5000',
                                    '0,"0012BEEF","24A12","0A1Bx",64,6300,194,48,21,5000',
                                    '0,"0012BEEF","24412","0A1B",64,6300,194,48,21,5000,6300,x,40,12,10,4800']),
    "gci_serving_neighbours_others": (5, 2, 1, ["0," + SERVING + ",2,6400,196,35,8,20,6500,197,30,7,30,"
                                                + OTHER + "," + OTHER]),
    "gci_beyond_capacity": (5, 2, 1, ["0," + SERVING + ",0," + OTHER + "," + OTHER + "," + OTHER]),
    "gci_failed_interrupted": (5, 2, 3, ["1", "2"]),
    "gci_short_cell": (5, 2, 1, ["0," + SERVING + ',0,"0012BEF0","24412","0A1B"']),
    # A whole measurement as the simulated modem core answers it: the
    # normal search, then the history and regional GCI searches.
    "measurement_sim": (5, 5, 6, [NORMAL, GCI_SIM, GCI_SIM]),
    "measurement_no_array": (3, 0, 6, [NORMAL, GCI_SIM, GCI_SIM]),
}

os.makedirs(out, exist_ok=True)
for name, (limit, capacity, modes, lines) in seeds.items():
    data = bytes([limit, capacity, modes]) + b"\0".join(n(t).encode() for t in lines)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
