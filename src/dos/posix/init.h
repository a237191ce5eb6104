// The setting-up of each part of the POSIX layer, which dosinit calls in
// this order: the closing line, the terminal, the progress line, standard
// error, the breaks, standard output (lineout.h). Each handler that ends
// the run runs in the reverse order.
#ifndef KESP_DOS_POSIX_INIT_H
#define KESP_DOS_POSIX_INIT_H

void keyinit();  // keys.cpp: the terminal in key-at-a-time mode
void proginit(); // progress.cpp: the progress line, when standard error shows it
void errinit();  // errout.cpp: standard error around the progress line
void siginit();  // signals.cpp: SIGINT, SIGTERM and SIGHUP caught

#endif
