// INT 21h calls from C++, inlined. AX (AH the function) goes in and comes
// back; the other registers as each function takes them: a value goes in
// only, a reference goes in and comes back. DX takes a pointer or a number.
//
//     int21(ax)  int21(ax, dx)  int21b(ax, bx)
//         for the functions that report no error;
//     int21cf(ax)  int21cf(ax, dx)  int21cf(ax, cx, dx)  int21cf(ax, bx, cx, dx)
//     int21cfb(ax, bx)  int21cfb(ax, bx, cx)
//         for those that report one in the carry: it is cleared first, since
//         DOS leaves the flag as it found it for the functions that report
//         none, and returned, set when the call failed with AX the error.
//
// Calls of other shapes (SI, DI, DX out, a segment register, a carry read
// with no clc) keep their own asm.
#ifndef KESP_DOS_INT21_CALL_H
#define KESP_DOS_INT21_CALL_H

#define KESP_CALL [[gnu::always_inline]] inline

KESP_CALL void int21(unsigned &ax)
{
    asm volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
}

template <class D> KESP_CALL void int21(unsigned &ax, D dx)
{
    asm volatile("int $0x21" : "+a"(ax) : "d"(dx) : "cc", "memory");
}

KESP_CALL void int21b(unsigned &ax, unsigned bx)
{
    asm volatile("int $0x21" : "+a"(ax) : "b"(bx) : "cc", "memory");
}

KESP_CALL bool int21cf(unsigned &ax)
{
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax) : : "memory");
    return cf;
}

template <class D> KESP_CALL bool int21cf(unsigned &ax, D dx)
{
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax) : "d"(dx) : "memory");
    return cf;
}

template <class D> KESP_CALL bool int21cf(unsigned &ax, unsigned &cx, D dx)
{
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax), "+c"(cx) : "d"(dx) : "memory");
    return cf;
}

template <class D> KESP_CALL bool int21cf(unsigned &ax, unsigned bx, unsigned &cx, D dx)
{
    bool cf;
    asm volatile("clc\n\tint $0x21"
                 : "=@ccc"(cf), "+a"(ax), "+c"(cx)
                 : "b"(bx), "d"(dx)
                 : "memory");
    return cf;
}

KESP_CALL bool int21cfb(unsigned &ax, unsigned &bx)
{
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax), "+b"(bx) : : "memory");
    return cf;
}

KESP_CALL bool int21cfb(unsigned &ax, unsigned bx, unsigned &cx)
{
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax), "+c"(cx) : "b"(bx) : "memory");
    return cf;
}

#undef KESP_CALL

#endif
