#!/usr/bin/env python3
# Writes the seed corpus of the cloud_codec target: a knob byte (bits 0-1:
# 0 error message by length, 1 error message as text, 2 ground-fix answer
# as CBOR, 3 as JSON; bits 2-3 the expected app id, bits 4-5 the expected
# message type), then the body.
import os
import struct

def knob(entry, app=0, msg=0): return bytes([entry | app << 2 | msg << 4])

def t(s): s = s.encode(); return bytes([0x60 | len(s)]) + s
def f64(v): return b"\xfb" + struct.pack(">d", v)
answer = b"\xbf\x01" + f64(61.5) + b"\x02" + f64(23.75) + b"\x03\x18\x1e\x04" + t("MCELL") + b"\xff"

seeds = {
    "error_plain": knob(0) + b'{"err": 40410}',
    "error_app_msg": knob(0, 1, 1) + b'{"appId":"GROUND_FIX","messageType":"DATA","err":40499}',
    "error_text_wrong_type": knob(1, 2, 1) + b'{"appId":"AGNSS","messageType":"DATA","err":"x"}',
    "error_nested": knob(1) + b' {"err":5.5e3,"data":[1,2,{"a":null,"b":true}],"s":"\\u00e9\\n"}\r\n',
    "error_null_item": knob(0, 3, 3) + b'{"appId":null,"messageType":"","err":-1}\x00\x00',
    "ground_fix_cbor": knob(2) + answer,
    "ground_fix_json": knob(3) + b'{"appId":"GROUND_FIX","messageType":"DATA","err":40410}',
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
