// Which flash sections exist on each SoC, in which formats they are written,
// and which can be read back. The update file dialog, the backup list and the
// formats listing are all built from this one table.
#pragma once

#include "ce/types.h"

struct CatalogueEntry {
  DWORD socMask;
  LPCWSTR section;      // the library parameter "sections"
  LPCWSTR format;       // the library parameter "format"
  LPCWSTR description;  // file dialogs and the formats listing
  LPCWSTR pattern;      // file dialogs
  BOOL backupAllowed;
  BOOL updateAllowed;
  INT listIndex;  // position in the current file-type list, -1 when not in it
};

constexpr DWORD kCatalogueRows = 21;
// The rows, then an all-zero row that ends the table.
extern CatalogueEntry SectionCatalogue[kCatalogueRows + 1];

// TRUE when the row belongs to the SoC whose mask bit is `socBit`.
inline bool CatalogueRowIsFor(const CatalogueEntry& row, DWORD socBit) { return (row.socMask & socBit) != 0; }
inline bool CatalogueRowEnds(const CatalogueEntry& row) { return row.socMask == 0 || row.section == nullptr; }
