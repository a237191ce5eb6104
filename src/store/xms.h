// The registry's store in extended memory (DOS, sim): store/far.cpp hands
// over to it when an XMS driver gives a block.
#ifndef KESP_STORE_XMS_H
#define KESP_STORE_XMS_H

#include "store/store.h"

// Takes the largest extended memory block there is; the conventional
// block [base, base + size) then holds the chain heads. False, with
// nothing taken, when there is no driver or no block.
bool xmsopen(uint32_t base, uint32_t size);

eref xentfind(const SearchRec *rec);
eref xentadd(const SearchRec *rec, dref dir);
dref xentdir(eref e);
bool xentreport(eref e);
dref xdirfind(const char *text);
dref xdiradd(const char *text);
const char *xdirtext(dref d);

#endif
