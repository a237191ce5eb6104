// RUN.COM's drive without a diskette (test-only): while the program runs,
// the BIOS answers every call for one drive "not ready", as a floppy
// drive with no diskette does, so that DOS asks its critical-error
// question there (Abort, Retry, Fail) and the program's handler is seen
// at work.
#ifndef RUN_BADDISK_H
#define RUN_BADDISK_H

void baddisk(unsigned biosdrive); // hooks INT 13h for that drive (0: A:)
void baddiskoff();                // the vector back; safe when not hooked

#endif
