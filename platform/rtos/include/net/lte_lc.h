/*
 * Cell measurement records of the LTE link: the serving cell, its
 * neighbours and cells found in a global cell id search, as the
 * application fills them from the modem's measurements and the cloud's
 * location codec reads them.
 */
#pragma once

#include <cstdint>

/* Cell id of a cell that is not known. */
inline constexpr uint32_t LTE_LC_CELL_EUTRAN_ID_INVALID = 0xFFFFFFFF;
/* Largest E-UTRAN cell id (28 bits). */
inline constexpr uint32_t LTE_LC_CELL_EUTRAN_ID_MAX = 0x0FFFFFFF;
/* Timing advance, RSRP and RSRQ values that mean "not measured". */
inline constexpr uint16_t LTE_LC_CELL_TIMING_ADVANCE_INVALID = 65535;
inline constexpr uint16_t LTE_LC_CELL_TIMING_ADVANCE_MAX = 20512;
inline constexpr int16_t LTE_LC_CELL_RSRP_INVALID = 255;
inline constexpr int16_t LTE_LC_CELL_RSRQ_INVALID = 255;
inline constexpr uint32_t LTE_LC_CELL_EARFCN_INVALID = 0xFFFFFFFF;

struct lte_lc_cell {
  int mcc;
  int mnc;
  uint32_t id; /* E-UTRAN cell id; LTE_LC_CELL_EUTRAN_ID_INVALID when unknown */
  uint32_t tac;
  uint32_t earfcn;
  uint16_t timing_advance;
  uint64_t timing_advance_meas_time;
  int64_t measurement_time;
  uint16_t phys_cell_id;
  int16_t rsrp; /* the modem's RSRP index */
  int16_t rsrq; /* the modem's RSRQ index */
};

struct lte_lc_ncell {
  uint32_t earfcn;
  int time_diff;
  uint16_t phys_cell_id;
  int16_t rsrp;
  int16_t rsrq;
};

struct lte_lc_cells_info {
  lte_lc_cell current_cell;
  uint8_t ncells_count;
  lte_lc_ncell *neighbor_cells;
  uint8_t gci_cells_count;
  lte_lc_cell *gci_cells;
};
