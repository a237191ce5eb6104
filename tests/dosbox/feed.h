// RUN.COM's key feeder (test-only): types a case's keys into a program it
// runs. Keys due at poll 1 are typed ahead before the start; later ones
// are typed just before the program's Nth key poll (06h, DL=FFh), seen by
// a hook on INT 21h. An answer key waits until the program reads its
// answer (0Ch, which empties the type-ahead first) and the buffer is
// empty, then the timer tick (INT 1Ch) types it. The answer FFFFh is a
// break at that read instead: "^C", then INT 23h, as DOS takes one. At the
// program's exit (4Ch) the hook closes its handles 1 and 2 first.
// A key word 00NNh is a gate: at that poll "P" goes out on COM1 and the
// poll waits until NN keys, typed at the machine's keyboard, are in the
// BIOS buffer. Answers "R" are typed at the machine's keyboard: at each
// answer's read the type-ahead is emptied and "R" goes out on COM1.
#ifndef RUN_FEED_H
#define RUN_FEED_H

// "N:HHHH ..." (poll, BIOS key word) and "HHHH ..." (answer key words).
// False when they do not fit.
bool feedparse(const char *keys, const char *answers);
void feedstart(); // types the keys of poll 1 and hooks INT 21h and 1Ch
void feedstop();  // puts both vectors back; safe to call when not hooked

#endif
