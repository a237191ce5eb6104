// Names between the Win32 API's UTF-16 and the script's code page.
#ifndef KESP_DOS_WIN_NAMES_H
#define KESP_DOS_WIN_NAMES_H

// w[0, n) in the script's code page, NUL-ended, into out[0, cap); false
// when a character has no exact form there (no best fit, no default
// character) or the text does not fit. LOSSY converts anyway, with the
// code page's default character for the rest.
enum Convert { EXACT, LOSSY };
bool tobytes(const wchar_t *w, int n, char *out, unsigned cap, Convert how = EXACT);

// s in UTF-16, NUL-ended, into out[0, cap); false when it does not fit or
// is no text of the code page. A '/' becomes a '\\': a path's separator
// either way.
bool towide(const char *s, wchar_t *out, unsigned cap);

// The script's code page when s is no text of it as a script written in
// it would hold (an editor saved the script in UTF-8): MultiByteToWideChar
// refuses it, or, where the code page is not UTF-8, its bytes above 7Fh all
// form UTF-8's sequences of two to four bytes. 0 otherwise.
unsigned notincp(const char *s);

// A name that a script line could not carry safely, or that CMD would
// read as another name: such an entry is a system entry. bytes, when
// given (NAMECAP of them), gets the name in the script's code page, as
// near as it goes when it does not convert exactly.
bool unsafe(const wchar_t *name, char *bytes = nullptr);

#endif
