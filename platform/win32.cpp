// The platform services on Windows, for 32-bit and 64-bit x86 (the
// traceback walks the frame pointers of the one and the unwind tables of the
// other); nothing here needs more than the Win32 API of Vista.
#include "platform/platform.h"

#include <string.h>
#include <windows.h>

#include "config.h"
#include "platform/common.h"

namespace {

// The status Windows gives a console process ended by Ctrl-C.
constexpr DWORD STATUS_CONTROL_C_EXIT_CODE = 0xC000013A;

// The thread of the first console event taken (0: none yet; no thread has
// id 0). From then on that thread ends the process and no other may.
volatile LONG event_thread = 0;

// Any thread but the event's waits here once an event is taken, so that the
// status is the event's even when the run ends at the same moment.
void wait_for_event_end() {
    const LONG owner = event_thread;
    if (owner != 0 && owner != static_cast<LONG>(GetCurrentThreadId())) Sleep(INFINITE);
}

}  // namespace

void platform_local_time(PlatformTime* now) {
    SYSTEMTIME local;
    GetLocalTime(&local);
    now->hour = local.wHour;
    now->minute = local.wMinute;
    now->second = local.wSecond;
    now->millisecond = local.wMilliseconds;
}

void platform_local_time_fine(PlatformFineTime* now) {
    // The precise system time exists from Windows 8 on: looked up rather
    // than imported, so that the program still starts on older systems,
    // where the system time in its coarser steps serves instead.
    using SystemTimeReader = VOID(WINAPI*)(LPFILETIME);
    static const SystemTimeReader precise = reinterpret_cast<SystemTimeReader>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME utc;
    if (precise != nullptr)
        precise(&utc);
    else
        GetSystemTimeAsFileTime(&utc);
    SYSTEMTIME utc_time, local;
    FileTimeToSystemTime(&utc, &utc_time);
    SystemTimeToTzSpecificLocalTime(nullptr, &utc_time, &local);  // the zone's rules, as GetLocalTime
    ULARGE_INTEGER ticks;  // 100 ns units; zones are whole minutes apart, so these are local too
    ticks.LowPart = utc.dwLowDateTime;
    ticks.HighPart = utc.dwHighDateTime;
    now->hour = local.wHour;
    now->minute = local.wMinute;
    now->second = local.wSecond;
    now->nanosecond = local.wMilliseconds * 1000000L + static_cast<long>(ticks.QuadPart % 10000) * 100;
}

void platform_prefer_large_pages(void* start, size_t bytes) {
    // Windows gives large pages only to memory allocated with them by a
    // process holding the lock-pages privilege, never to an image's static
    // arrays: nothing to advise.
    (void)start;
    (void)bytes;
}

void platform_avoid_large_pages(void* start, size_t bytes) {
    // Small pages are all Windows gives without asking.
    (void)start;
    (void)bytes;
}

void* platform_reserve_memory(size_t bytes, size_t alignment) {
    // Committed memory is zero-filled and gets its pages when first touched.
    // An allocation starts on the system's allocation granularity (64 KiB);
    // a coarser alignment comes from an over-sized reservation given back
    // and taken again at the aligned address inside it.
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    if (alignment <= system.dwAllocationGranularity)
        return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (bytes + alignment < bytes) return nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
        void* probe = VirtualAlloc(nullptr, bytes + alignment, MEM_RESERVE, PAGE_NOACCESS);
        if (probe == nullptr) return nullptr;
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(probe) + alignment - 1) & ~(uintptr_t{alignment} - 1);
        VirtualFree(probe, 0, MEM_RELEASE);
        void* start = VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (start != nullptr) return start;  // else another thread took the stretch meanwhile
    }
    return nullptr;
}

void platform_release_memory(void* start, size_t bytes) {
    (void)bytes;
    if (start != nullptr) VirtualFree(start, 0, MEM_RELEASE);
}

namespace {

// The size of the disk file behind handle, or -1 for anything else.
LONGLONG disk_file_size(HANDLE handle) {
    LARGE_INTEGER size;
    return GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size) ? size.QuadPart : -1;
}

// A file that took the first bytes of a write and refused the rest (a full
// disk): cut off again what the write added past the file's end
// (size_before), so the failed line leaves nothing there, and put the file
// pointer back at the line's start. Bytes the write put over the file's own
// are not the write's to remove: the file keeps its length.
void take_back(HANDLE handle, size_t taken, LONGLONG size_before) {
    if (taken == 0 || size_before < 0) return;
    LARGE_INTEGER here{};
    LARGE_INTEGER end;
    if (!SetFilePointerEx(handle, here, &end, FILE_CURRENT) || end.QuadPart < static_cast<LONGLONG>(taken)) return;
    LARGE_INTEGER start;
    start.QuadPart = end.QuadPart - static_cast<LONGLONG>(taken);
    if (end.QuadPart > size_before) {
        LARGE_INTEGER cut;
        cut.QuadPart = start.QuadPart > size_before ? start.QuadPart : size_before;
        if (!SetFilePointerEx(handle, cut, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) return;
    }
    SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
}

}  // namespace

namespace {

int write_channel(PlatformChannel channel, const char* bytes, size_t n) {
    HANDLE handle = GetStdHandle(channel == PLATFORM_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return ERROR_INVALID_HANDLE;
    const LONGLONG size_before = disk_file_size(handle);
    size_t taken = 0;
    while (n > 0) {
        const DWORD chunk = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            take_back(handle, taken + written, size_before);
            return error != 0 ? static_cast<int>(error) : ERROR_WRITE_FAULT;
        }
        if (written == 0) {  // no progress: a failed write
            take_back(handle, taken, size_before);
            return ERROR_WRITE_FAULT;
        }
        bytes += written;
        n -= written;
        taken += written;
    }
    return 0;
}

// The event's line, written on a thread of its own so that the event's
// thread can give up on it: a standard error nobody reads (a full pipe)
// must not keep the event from ending the program.
struct EventLine {
    PlatformChannel channel;
    const char* bytes;
    size_t n;
    int error;
};
EventLine event_line;

DWORD WINAPI write_event_line(void*) {
    event_line.error = write_channel(event_line.channel, event_line.bytes, event_line.n);
    return 0;
}

}  // namespace

int platform_write(PlatformChannel channel, const char* bytes, size_t n) {
    if (event_thread != static_cast<LONG>(GetCurrentThreadId())) return write_channel(channel, bytes, n);
    // On the event's thread: attempted for about MEMBW_EVENT_WRITE_SECONDS;
    // a writer still blocked then ends with the process.
    event_line = EventLine{channel, bytes, n, 0};
    HANDLE writer = CreateThread(nullptr, 0, write_event_line, nullptr, 0, nullptr);
    if (writer == nullptr) return write_channel(channel, bytes, n);
    const DWORD waited = WaitForSingleObject(writer, MEMBW_EVENT_WRITE_SECONDS * 1000);
    CloseHandle(writer);
    return waited == WAIT_OBJECT_0 ? event_line.error : ERROR_TIMEOUT;
}

namespace {

// Bytes up to and including the first LF, or all n.
DWORD line_part(const char* buffer, DWORD n) {
    const void* lf = memchr(buffer, '\n', n);
    return lf != nullptr ? static_cast<DWORD>(static_cast<const char*>(lf) - buffer) + 1 : n;
}

// One ReadFile; the end of a pipe whose writer has gone is the end of the
// input, not an error. Returns the bytes read, 0 at the end, or -1.
long read_once(HANDLE handle, char* buffer, DWORD n, int* error) {
    DWORD got = 0;
    if (ReadFile(handle, buffer, n, &got, nullptr)) return static_cast<long>(got);
    const DWORD failure = GetLastError();
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) return 0;
    *error = failure != 0 ? static_cast<int>(failure) : ERROR_READ_FAULT;
    return -1;
}

// A file: read a block, then move the file pointer back to just after the LF.
long read_file(HANDLE handle, char* buffer, DWORD capacity, int* error) {
    long got = read_once(handle, buffer, capacity, error);
    if (got <= 0) return got;
    const DWORD keep = line_part(buffer, static_cast<DWORD>(got));
    if (keep < static_cast<DWORD>(got)) {
        LARGE_INTEGER back;
        back.QuadPart = -static_cast<LONGLONG>(static_cast<DWORD>(got) - keep);
        if (!SetFilePointerEx(handle, back, nullptr, FILE_CURRENT)) {
            *error = static_cast<int>(GetLastError());
            return -1;
        }
    }
    return static_cast<long>(keep);
}

// A pipe: look at the waiting bytes and take exactly the line's share of
// them. When nothing waits, or the pipe shows how much waits but not what,
// a single byte is read, which blocks until the writer sends or leaves.
long read_pipe(HANDLE handle, char* buffer, DWORD capacity, int* error) {
    DWORD peeked = 0;
    DWORD waiting = 0;
    if (!PeekNamedPipe(handle, buffer, capacity, &peeked, &waiting, nullptr)) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_BROKEN_PIPE) return 0;
        peeked = 0;  // cannot look: read a byte
    }
    if (peeked == 0) return read_once(handle, buffer, 1, error);
    return read_once(handle, buffer, line_part(buffer, peeked), error);
}

// The most asked of the console in one read: the console's own buffers are
// small, and what a longer line holds beyond this comes with the next read.
constexpr DWORD CONSOLE_READ_BYTES = 4096;

// A console in line mode hands out at most one line per read. Ctrl-C ends
// a pending read at once while the event handler starts on a thread of its
// own: an empty or aborted read then waits for the handler to end the
// process rather than report the end of the input.
long read_console(HANDLE handle, char* buffer, DWORD capacity, int* error) {
    DWORD got = 0;
    const BOOL read = ReadFile(handle, buffer, capacity, &got, nullptr);
    const DWORD failure = read ? 0 : GetLastError();
    if (read && got > 0) return static_cast<long>(got);
    if (!read && failure != ERROR_OPERATION_ABORTED) {
        *error = failure != 0 ? static_cast<int>(failure) : ERROR_READ_FAULT;
        return -1;
    }
    for (int wait = 0; wait < 20 && event_thread == 0; ++wait) Sleep(25);
    wait_for_event_end();
    if (read) return 0;
    *error = static_cast<int>(failure);
    return -1;
}

}  // namespace

long platform_read_input(char* buffer, size_t capacity, int* error) {
    if (capacity == 0) return 0;
    const DWORD room = capacity > 0x10000u ? 0x10000u : static_cast<DWORD>(capacity);
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return -1;
    }
    DWORD mode;
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return read_file(handle, buffer, room, error);
    case FILE_TYPE_PIPE: return read_pipe(handle, buffer, room, error);
    case FILE_TYPE_CHAR:
        if (GetConsoleMode(handle, &mode) && (mode & ENABLE_LINE_INPUT) != 0)
            return read_console(handle, buffer, room < CONSOLE_READ_BYTES ? room : CONSOLE_READ_BYTES, error);
        break;
    }
    return read_once(handle, buffer, 1, error);  // anything else: a byte per read
}

size_t platform_error_text(int error, char* buffer, size_t capacity) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;  // the system's line end
    if (n == 0) {
        // No text for this number: say which it was.
        const char prefix[] = "system error ";
        n = sizeof prefix - 1;
        memcpy(text, prefix, n);
        char digits[12];
        int count = 0;
        DWORD value = static_cast<DWORD>(error);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) text[n++] = digits[--count];
    }
    return copy_cut_to_fit(buffer, capacity, text, n);
}

void platform_take_over_standard_streams() {
    // Nothing to take over: a reader that goes away fails the write
    // (ERROR_NO_DATA, ERROR_BROKEN_PIPE) without any signal, and every
    // service asks GetStdHandle for its handle when it runs.
}

void platform_exit(uint32_t status) {
    wait_for_event_end();
    ExitProcess(status);
}

void platform_exit_interrupted() {
    wait_for_event_end();
    ExitProcess(STATUS_CONTROL_C_EXIT_CODE);
}

namespace {

void (*event_handler)(PlatformEvent event);

BOOL WINAPI take_console_event(DWORD type) {
    PlatformEvent event;
    switch (type) {
    case CTRL_C_EVENT: event = EVENT_INTERRUPT; break;
    case CTRL_BREAK_EVENT: event = EVENT_BREAK; break;
    case CTRL_CLOSE_EVENT: event = EVENT_CLOSE; break;
    default: return FALSE;  // log-off, shutdown: the system's default action
    }
    // One event ends the process; any later one waits on its thread for that.
    if (InterlockedCompareExchange(&event_thread, static_cast<LONG>(GetCurrentThreadId()), 0) != 0)
        Sleep(INFINITE);
    event_handler(event);
    return TRUE;
}

}  // namespace

void platform_install_event_handler(void (*handler)(PlatformEvent event)) {
    event_handler = handler;
    SetConsoleCtrlHandler(take_console_event, TRUE);
}

// The machine state at a fault: a copy of the faulting thread's context.
struct PlatformFaultContext {
    CONTEXT machine;
};

namespace {

void (*fault_reporter)(PlatformFault fault, const PlatformFaultContext* context);
PlatformFault fault_kind;
DWORD fault_code;  // the system's code for it
PlatformFaultContext fault_context;

// The fault is reported on a stack of its own: after a stack overflow the
// thread's stack has only the little room the system keeps for dispatching.
alignas(16) unsigned char fault_stack[MEMBW_FAULT_STACK_BYTES];

[[noreturn]] void report_fault() {
    fault_reporter(fault_kind, &fault_context);
    ExitProcess(fault_code);  // the reporter never returns
}

bool known_fault(DWORD code, PlatformFault* fault) {
    switch (code) {
    case STATUS_ACCESS_VIOLATION: *fault = PLATFORM_FAULT_ACCESS_VIOLATION; return true;
    case STATUS_INTEGER_DIVIDE_BY_ZERO: *fault = PLATFORM_FAULT_INTEGER_DIVIDE_BY_ZERO; return true;
    case STATUS_IN_PAGE_ERROR: *fault = PLATFORM_FAULT_IN_PAGE_ERROR; return true;
    case STATUS_ILLEGAL_INSTRUCTION: *fault = PLATFORM_FAULT_ILLEGAL_INSTRUCTION; return true;
    case STATUS_STACK_OVERFLOW: *fault = PLATFORM_FAULT_STACK_OVERFLOW; return true;
    }
    return false;
}

LONG WINAPI take_unhandled_exception(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    PlatformFault fault;
    if (!known_fault(code, &fault)) return EXCEPTION_CONTINUE_SEARCH;
    // A second fault while reporting the first ends the process quietly,
    // with the exception's own code as the system would.
    static volatile LONG reporting = 0;
    if (InterlockedExchange(&reporting, 1) != 0) ExitProcess(code);
    fault_kind = fault;
    fault_code = code;
    fault_context.machine = *exception->ContextRecord;
    unsigned char* top = fault_stack + sizeof fault_stack;
#if defined(__i386__)
    __asm__ volatile("movl %0, %%esp\n\tcall *%1" : : "r"(top), "r"(report_fault) : "memory");
    __builtin_unreachable();
#elif defined(__x86_64__)
    // The callee's 32 bytes of home space below the top, which keeps the
    // stack aligned to 16 at the call.
    __asm__ volatile("leaq -32(%0), %%rsp\n\tcall *%1" : : "r"(top), "r"(report_fault) : "memory");
    __builtin_unreachable();
#else
    (void)top;
    report_fault();
#endif
}

}  // namespace

void platform_run_guarded(void (*body)(),
                          void (*on_fault)(PlatformFault fault, const PlatformFaultContext* context)) {
    fault_reporter = on_fault;
    SetUnhandledExceptionFilter(take_unhandled_exception);
    // Room for the dispatch of a stack overflow up to the filter, which
    // then leaves the exhausted stack.
    ULONG guarantee = 16 * 1024;
    SetThreadStackGuarantee(&guarantee);
    body();
}

namespace {

// The image holding address, and the address; false when no loaded image
// holds it.
bool describe_address(uintptr_t address, PlatformFrame* frame) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module) ||
        module == nullptr)
        return false;
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        memcpy(path, "Unknown", 8);
        n = 7;
    }
    path[n] = '\0';
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    copy_cut_to_fit(frame->image, sizeof frame->image, name, strlen(name));
    // The traceback has 8 hexadecimal digits: the 64-bit build is linked low
    // enough that its own addresses fit them.
    frame->address = static_cast<uint32_t>(address);
    return true;
}

#if !defined(__x86_64__)
// Return addresses along the chain of frame pointers from frame on, each
// frame checked to lie within this thread's stack and above the one before,
// so that a damaged chain ends the walk instead of faulting.
int walk_frames(uintptr_t frame, uintptr_t* addresses, int count, int max) {
#if defined(__i386__)
    uintptr_t stack_low;   // the thread's stack: its lowest committed byte
    uintptr_t stack_high;  // and the end of it, from the thread block
    __asm__("movl %%fs:8, %0" : "=r"(stack_low));
    __asm__("movl %%fs:4, %0" : "=r"(stack_high));
    while (count < max) {
        if (frame < stack_low || frame > stack_high - 2 * sizeof(uintptr_t) || frame % sizeof(uintptr_t) != 0)
            break;
        const uintptr_t* words = reinterpret_cast<const uintptr_t*>(frame);
        if (words[1] == 0) break;
        addresses[count++] = words[1];
        if (words[0] <= frame) break;
        frame = words[0];
    }
#else
    (void)frame;
    (void)addresses;
    (void)max;
#endif
    return count;
}

#else
// Return addresses from the routine machine is in outwards, by the unwind
// tables every 64-bit Windows image carries (a frame pointer there need not
// point at the saved one). Each stack read is checked to lie within this
// thread's stack, so that a damaged stack ends the walk instead of faulting.
int unwind_frames(CONTEXT machine, uintptr_t* addresses, int count, int max) {
    uintptr_t stack_low;   // the thread's stack: its lowest committed byte
    uintptr_t stack_high;  // and the end of it, from the thread block
    __asm__("movq %%gs:16, %0" : "=r"(stack_low));
    __asm__("movq %%gs:8, %0" : "=r"(stack_high));
    while (count < max) {
        if (machine.Rsp < stack_low || machine.Rsp > stack_high - sizeof(DWORD64)) break;
        DWORD64 image_base;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(machine.Rip, &image_base, nullptr);
        if (function == nullptr) {
            // A routine without a table entry calls nothing and keeps
            // nothing on the stack: its return address is on top.
            machine.Rip = *reinterpret_cast<const DWORD64*>(machine.Rsp);
            machine.Rsp += sizeof(DWORD64);
        } else {
            void* handler_data;
            DWORD64 establisher_frame;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, machine.Rip, function, &machine, &handler_data,
                             &establisher_frame, nullptr);
        }
        if (machine.Rip == 0) break;
        addresses[count++] = machine.Rip;
    }
    return count;
}
#endif

}  // namespace

int platform_backtrace(const PlatformFaultContext* context, PlatformFrame* frames, int max) {
    constexpr int MOST = 64;
    uintptr_t addresses[MOST];
    if (max > MOST) max = MOST;
    if (max <= 0) return 0;
    int count = 0;
    if (context == nullptr) {
        // From the caller of this routine on.
#if defined(__x86_64__)
        CONTEXT here;
        RtlCaptureContext(&here);
        count = unwind_frames(here, addresses, 0, max);
#else
        count = walk_frames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), addresses, 0, max);
#endif
    } else {
        // The faulting instruction, then its callers.
#if defined(__i386__)
        addresses[count++] = context->machine.Eip;
        count = walk_frames(context->machine.Ebp, addresses, count, max);
#elif defined(__x86_64__)
        addresses[count++] = context->machine.Rip;
        count = unwind_frames(context->machine, addresses, count, max);
#endif
    }
    int stored = 0;
    for (int i = 0; i < count; ++i) {
        if (!describe_address(addresses[i], &frames[stored])) break;
        ++stored;
    }
    return stored;
}
