// The board's slot and on-board device tables as platform configuration values.
#pragma once

#include "host/pcd/pcd_store.h"

namespace host {

// The board's slot and on-board device tables: for each the root port in front of it (bus << 8 |
// device << 3 | function), or a template value (segment 1) that names a port group of the die.
// Slot 0: the display card's slot behind 0:05.1; slot 1: the network card's behind 0:03.1 (its
// function 1 is the one the slot's divisor picks). Position 0: the NVMe disk behind 0:01.1;
// 1: the xHCI behind 0:08.1; 2: the SATA controller behind 0:08.2; 3: a template value of a die the
// board does not populate; 4: the BMC's VGA function behind 0:05.2.
void DefineBoardSlotTable(PcdStore &pcd);

}  // namespace host
