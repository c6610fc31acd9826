/* Preloaded into every 32-bit Wine process that runs under qemu-user (qemu-i386-static)
 * in the Wine tests of the x86 build. It mends two things in which qemu 7.2 differs from
 * a kernel that runs 32-bit code itself, and which Wine depends on:
 *
 *  - qemu ignores MAP_FIXED_NOREPLACE and treats the address as a hint, so Wine's probe
 *    of its reserved areas gets memory somewhere else, gives it back and tries the next
 *    64 KB: two gigabytes of steps, tens of seconds per process. mmap and mmap64 here
 *    drop the flag and, when the memory is not where it was asked for, give it back and
 *    fail with EEXIST, which is what the flag means.
 *  - In the context that qemu hands to a handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE or
 *    SIGTRAP the trap number is -1 and the upper halves of the segment registers hold
 *    garbage. Wine tells a page fault from an illegal instruction by the trap number, so
 *    every fault would become an illegal instruction. The handlers Wine installs for
 *    these signals are wrapped: the wrapper masks the segment registers to 16 bits and
 *    sets the trap number that the processor would have given for the signal.
 *
 * Built -m32 -nostdlib -ffreestanding: no 32-bit C library headers are needed; the few C
 * library functions it calls are found in the process at load time. */

typedef unsigned int u32;
typedef unsigned long long u64;

#define EXPORT __attribute__((visibility("default")))

#define SYS_munmap 91
#define SYS_mmap2 192

#define MAP_FIXED_NOREPLACE 0x100000
#define MAP_FAILED ((void*)-1)
#define EINVAL 22
#define EEXIST 17
#define PAGE_SHIFT 12

#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGSEGV 11
#define SA_SIGINFO 4
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define TRAP_TRACE 2

/* struct sigaction of the i386 C library. */
struct c_sigaction {
    void (*handler)(int, void*, void*);
    u32 mask[32];
    int flags;
    void (*restorer)(void);
};

/* The start of siginfo_t, and ucontext_t up to its general registers. */
struct c_siginfo {
    int signo;
    int error;
    int code;
};
enum { REG_GS, REG_FS, REG_ES, REG_DS, REG_EDI, REG_ESI, REG_EBP, REG_ESP, REG_EBX, REG_EDX,
       REG_ECX, REG_EAX, REG_TRAPNO, REG_ERR, REG_EIP, REG_CS, REG_EFL, REG_UESP, REG_SS };
struct c_ucontext {
    u32 flags;
    void* link;
    void* stackPointer;
    int stackFlags;
    u32 stackSize;
    u32 gregs[19];
};

extern int* __errno_location(void);
extern void* dlsym(void* handle, const char* name);
#define RTLD_NEXT ((void*)-1)

/* The system call with up to six arguments; a negative errno on failure. %ebx and %ebp
 * cannot be named as operands of inline assembly here, hence a routine of its own. */
__attribute__((visibility("hidden"))) long rawSyscall(long number, long a, long b, long c, long d,
                                                      long e, long f);
__asm__(".text\n"
        ".globl rawSyscall\n"
        ".hidden rawSyscall\n"
        ".type rawSyscall,@function\n"
        "rawSyscall:\n"
        "    push %ebp\n"
        "    push %ebx\n"
        "    push %esi\n"
        "    push %edi\n"
        "    mov 20(%esp), %eax\n"
        "    mov 24(%esp), %ebx\n"
        "    mov 28(%esp), %ecx\n"
        "    mov 32(%esp), %edx\n"
        "    mov 36(%esp), %esi\n"
        "    mov 40(%esp), %edi\n"
        "    mov 44(%esp), %ebp\n"
        "    int $0x80\n"
        "    pop %edi\n"
        "    pop %esi\n"
        "    pop %ebx\n"
        "    pop %ebp\n"
        "    ret\n"
        ".size rawSyscall, .-rawSyscall\n");

static void* fail(int error)
{
    *__errno_location() = error;
    return MAP_FAILED;
}

static void* mapPages(void* address, u32 length, int protection, int flags, int fd, u64 offset)
{
    if (offset & ((1u << PAGE_SHIFT) - 1)) {
        return fail(EINVAL);
    }
    const int noReplace = (flags & MAP_FIXED_NOREPLACE) != 0;
    const long result = rawSyscall(SYS_mmap2, (long)address, (long)length, protection,
                                   flags & ~MAP_FIXED_NOREPLACE, fd, (long)(offset >> PAGE_SHIFT));
    if ((unsigned long)result >= (unsigned long)-4095) {
        return fail((int)-result);
    }
    if (noReplace && (void*)result != address) {
        rawSyscall(SYS_munmap, result, (long)length, 0, 0, 0, 0);
        return fail(EEXIST);
    }
    return (void*)result;
}

EXPORT void* mmap(void* address, u32 length, int protection, int flags, int fd, long offset)
{
    return mapPages(address, length, protection, flags, fd, (u64)(u32)offset);
}

EXPORT void* mmap64(void* address, u32 length, int protection, int flags, int fd, long long offset)
{
    if (offset < 0) {
        return fail(EINVAL);
    }
    return mapPages(address, length, protection, flags, fd, (u64)offset);
}

/* ---- fault signals ---- */

typedef void (*Handler)(int, void*, void*);
typedef int (*SigactionFunction)(int, const struct c_sigaction*, struct c_sigaction*);

static Handler wrapped[32];

static int faultSignal(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
           signal == SIGTRAP;
}

static u32 trapNumber(int signal, int code)
{
    switch (signal) {
    case SIGSEGV:
    case SIGBUS:
        return 14;  /* page fault */
    case SIGILL:
        return 6;   /* invalid opcode */
    case SIGFPE:
        return code == FPE_INTDIV ? 0 : code == FPE_INTOVF ? 4 : 16;
    default:
        return code == TRAP_TRACE ? 1 : 3;  /* single step, else breakpoint */
    }
}

static void mendContext(int signal, void* info, void* context)
{
    struct c_ucontext* uc = (struct c_ucontext*)context;
    static const int segments[] = {REG_GS, REG_FS, REG_ES, REG_DS, REG_CS, REG_SS};
    for (unsigned i = 0; i < sizeof segments / sizeof segments[0]; ++i) {
        uc->gregs[segments[i]] &= 0xFFFF;
    }
    uc->gregs[REG_TRAPNO] = trapNumber(signal, info ? ((struct c_siginfo*)info)->code : 0);
    wrapped[signal](signal, info, context);
}

static SigactionFunction realSigaction(void)
{
    static SigactionFunction real;
    if (!real) {
        real = (SigactionFunction)dlsym(RTLD_NEXT, "sigaction");
    }
    return real;
}

EXPORT int sigaction(int signal, const struct c_sigaction* action, struct c_sigaction* old)
{
    const SigactionFunction real = realSigaction();
    if (!real) {
        *__errno_location() = EINVAL;
        return -1;
    }
    if (!faultSignal(signal)) {
        return real(signal, action, old);
    }
    const Handler before = wrapped[signal];
    struct c_sigaction replacement;
    const struct c_sigaction* given = action;
    const int wrap = action && (action->flags & SA_SIGINFO) &&
                     (unsigned long)action->handler > 1;  /* not SIG_DFL or SIG_IGN */
    if (wrap) {
        replacement = *action;
        replacement.handler = mendContext;
        given = &replacement;
    }
    /* In place before the wrapper is: a fault may come at any moment. */
    if (wrap) {
        wrapped[signal] = action->handler;
    }
    const int result = real(signal, given, old);
    if (result != 0) {
        wrapped[signal] = before;
        return result;
    }
    if (old && before && old->handler == mendContext) {
        old->handler = before;  /* the caller sees its own handler, not the wrapper */
    }
    return 0;
}
