#include "moduletable.h"

#include <atomic>
#include <cerrno>

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zvcrash {
namespace handler {

namespace {

constexpr int MaxModules = 1024;
constexpr std::size_t ModuleTextBytes = 256 * 1024;
constexpr std::size_t MaxBuildIdBytes = 64;
constexpr int MaxSegments = 64;
constexpr std::size_t MaxNoteBytes = 1024;

struct Module
{
    std::uintptr_t address; // what the loader added to the file's addresses
    const char *loaderName; // the loader's own name pointer, to tell an entry from its successor
    std::uintptr_t start; // the span the module's segments take; empty when not known
    std::uintptr_t end;
    std::size_t line; // its line in the text
    std::size_t lineLength;
    std::size_t path; // its path in the text
    std::size_t pathLength;
};

struct ModuleList
{
    Module modules[MaxModules];
    int count = 0;
    char text[ModuleTextBytes];
    std::size_t textSize = 0;
    bool cut = false;

    bool append(Module module, const char *line, std::size_t lineLength, std::size_t pathInLine)
    {
        if (count == MaxModules || textSize + lineLength > ModuleTextBytes)
            return false;
        module.path = textSize + pathInLine;
        module.line = textSize;
        module.lineLength = lineLength;
        std::memcpy(text + textSize, line, lineLength);
        textSize += lineLength;
        modules[count++] = module;
        return true;
    }
};

ModuleList s_installed;
std::atomic<int> s_installedCount{-1}; // -1: no usable table
ModuleList s_now;
const ModuleList *s_taken = nullptr;
const r_debug *s_loaderDebug = nullptr;
const void *s_mainProgramHeaders = nullptr;
char s_executablePath[4096];
std::uintptr_t s_pageSize = 4096;

// The module's GNU build id, from a note segment's bytes.
bool buildIdIn(const char *at, const char *end, std::size_t alignment, const unsigned char **id,
               std::size_t *size)
{
    const auto aligned = [alignment](std::size_t n) { return (n + alignment - 1) & ~(alignment - 1); };
    while (std::size_t(end - at) >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        std::memcpy(&note, at, sizeof note);
        const char *name = at + sizeof(ElfW(Nhdr));
        const std::size_t nameSpace = aligned(note.n_namesz);
        if (std::size_t(end - name) < nameSpace)
            return false;
        const char *desc = name + nameSpace;
        const std::size_t descSpace = aligned(note.n_descsz);
        if (std::size_t(end - desc) < descSpace)
            return false;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0
            && note.n_descsz > 0) {
            *id = reinterpret_cast<const unsigned char *>(desc);
            *size = note.n_descsz < MaxBuildIdBytes ? note.n_descsz : MaxBuildIdBytes;
            return true;
        }
        at = desc + descSpace;
    }
    return false;
}

std::size_t noteAlignment(const ElfW(Phdr) &segment)
{
    return segment.p_align == 8 ? 8 : 4;
}

// Appends the module with its line, "0x<load address> <build id, or -> <path>\n"; false when the
// list is full.
bool addModule(ModuleList &list, Module module, const unsigned char *id, std::size_t idSize, const char *name,
               std::size_t nameLength)
{
    TextBuffer line;
    line.add("0x");
    line.number(module.address, 16, 16);
    line.add(" ");
    for (std::size_t i = 0; i < idSize; ++i)
        line.number(id[i], 2, 16);
    if (idSize == 0)
        line.add("-");
    line.add(" ");
    const std::size_t pathAt = line.size;
    if (nameLength == 0)
        line.add("-");
    else
        line.addPath(name, nameLength);
    module.pathLength = line.size - pathAt;
    line.add("\n");
    return list.append(module, line.data, line.size, pathAt);
}

void span(const ElfW(Phdr) *segments, int count, std::uintptr_t address, Module &module)
{
    module.start = module.end = 0;
    for (int i = 0; i < count; ++i) {
        if (segments[i].p_type != PT_LOAD)
            continue;
        const std::uintptr_t start = address + segments[i].p_vaddr;
        const std::uintptr_t end = start + segments[i].p_memsz;
        if (module.end == 0 || start < module.start)
            module.start = start;
        if (end > module.end)
            module.end = end;
    }
}

// --- at install, where the loader may be asked -------------------------------------------------

// The loader's debugging record, as the main program's DT_DEBUG entry holds it: the live one.
const r_debug *loaderDebugRecord(const dl_phdr_info *info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        for (auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
             dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_DEBUG)
                return reinterpret_cast<const r_debug *>(dyn->d_un.d_ptr);
        }
    }
    return nullptr;
}

struct Collection
{
    bool overflow = false;
    const r_debug *loaderDebug = nullptr;
};

int addToTable(dl_phdr_info *info, std::size_t, void *data)
{
    auto *collection = static_cast<Collection *>(data);
    const bool mainProgram = info->dlpi_phdr == s_mainProgramHeaders;
    if (mainProgram)
        collection->loaderDebug = loaderDebugRecord(info);
    const unsigned char *id = nullptr;
    std::size_t idSize = 0;
    for (int i = 0; i < info->dlpi_phnum && idSize == 0; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const char *at = reinterpret_cast<const char *>(info->dlpi_addr + segment.p_vaddr);
        buildIdIn(at, at + segment.p_memsz, noteAlignment(segment), &id, &idSize);
    }
    const char *name = mainProgram && s_executablePath[0] ? s_executablePath : info->dlpi_name;
    Module module{info->dlpi_addr, info->dlpi_name, 0, 0, 0, 0, 0, 0};
    span(info->dlpi_phdr, info->dlpi_phnum, info->dlpi_addr, module);
    if (!addModule(s_installed, module, id, idSize, name, name ? std::strlen(name) : 0)) {
        collection->overflow = true;
        return 1;
    }
    return 0;
}

// --- in the handler ------------------------------------------------------------------------------

// Copies memory that may be gone: false, instead of a fault, when a page is missing.
bool readMemory(void *to, std::uintptr_t from, std::size_t size)
{
    iovec local{to, size};
    iovec remote{reinterpret_cast<void *>(from), size};
    const long n = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1UL, &remote, 1UL, 0UL);
    if (n == long(size))
        return true;
    if (n >= 0 || (errno != ENOSYS && errno != EPERM))
        return false;
    // Where that call is refused: a pipe's write fails with EFAULT on a missing page just the same.
    static int pipeFds[2] = {-1, -1};
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    const ssize_t written = ::write(pipeFds[1], reinterpret_cast<const void *>(from), size);
    if (written <= 0)
        return false;
    const ssize_t got = ::read(pipeFds[0], to, std::size_t(written));
    return written == ssize_t(size) && got == written;
}

// A NUL-terminated text that may be gone, read a page at a time; its length, 0 when unreadable.
std::size_t readText(std::uintptr_t from, char *to, std::size_t capacity)
{
    std::size_t length = 0;
    while (from != 0 && length + 1 < capacity) {
        std::size_t chunk = s_pageSize - (from + length) % s_pageSize;
        if (chunk > capacity - 1 - length)
            chunk = capacity - 1 - length;
        if (!readMemory(to + length, from + length, chunk))
            break;
        const void *nul = std::memchr(to + length, '\0', chunk);
        if (nul)
            return std::size_t(static_cast<const char *>(nul) - to);
        length += chunk;
    }
    to[length] = '\0';
    return length;
}

// A module loaded after install: its header, segments and build id as far as they can be read.
bool describeSafely(const link_map &map, bool first)
{
    static char name[4096];
    static ElfW(Phdr) segments[MaxSegments];
    static char notes[MaxNoteBytes];
    std::size_t nameLength = readText(reinterpret_cast<std::uintptr_t>(map.l_name), name, sizeof name);
    if (first && nameLength == 0 && s_executablePath[0]) {
        nameLength = std::strlen(s_executablePath);
        std::memcpy(name, s_executablePath, nameLength + 1);
    }
    Module module{map.l_addr, map.l_name, 0, 0, 0, 0, 0, 0};
    const unsigned char *id = nullptr;
    std::size_t idSize = 0;
    ElfW(Ehdr) header;
    if (readMemory(&header, map.l_addr, sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0
        && header.e_phentsize == sizeof(ElfW(Phdr)) && header.e_phnum > 0 && header.e_phnum <= MaxSegments
        && readMemory(segments, map.l_addr + header.e_phoff, header.e_phnum * sizeof(ElfW(Phdr)))) {
        span(segments, header.e_phnum, map.l_addr, module);
        for (int i = 0; i < header.e_phnum && idSize == 0; ++i) {
            const ElfW(Phdr) &segment = segments[i];
            if (segment.p_type != PT_NOTE)
                continue;
            const std::size_t size = segment.p_memsz < MaxNoteBytes ? segment.p_memsz : MaxNoteBytes;
            if (readMemory(notes, map.l_addr + segment.p_vaddr, size))
                buildIdIn(notes, notes + size, noteAlignment(segment), &id, &idSize);
        }
    }
    return addModule(s_now, module, id, idSize, name, nameLength);
}

// Whether the install table still matches the loader's list, walked without its lock.
bool tableIsCurrent()
{
    const int count = s_installedCount.load(std::memory_order_acquire);
    r_debug debug;
    if (count < 0 || !s_loaderDebug || !readMemory(&debug, std::uintptr_t(s_loaderDebug), sizeof debug)
        || debug.r_state != r_debug::RT_CONSISTENT)
        return false;
    int i = 0;
    for (const link_map *at = debug.r_map; at; ++i) {
        link_map map;
        if (i == count || !readMemory(&map, std::uintptr_t(at), sizeof map)
            || s_installed.modules[i].address != map.l_addr || s_installed.modules[i].loaderName != map.l_name)
            return false;
        at = map.l_next;
    }
    return i == count && readMemory(&debug, std::uintptr_t(s_loaderDebug), sizeof debug)
           && debug.r_state == r_debug::RT_CONSISTENT;
}

// The loader's list as it is now; each module known from install keeps its line.
void walkLoaderList()
{
    const int known = s_installedCount.load(std::memory_order_acquire);
    r_debug debug;
    if (!s_loaderDebug || !readMemory(&debug, std::uintptr_t(s_loaderDebug), sizeof debug)) {
        s_now.cut = true;
        return;
    }
    int next = 0; // the loader keeps its order: the next module is most likely the table's next
    int steps = 0;
    const link_map *at = debug.r_map;
    for (; at && steps < MaxModules; ++steps) {
        link_map map;
        if (!readMemory(&map, std::uintptr_t(at), sizeof map))
            break;
        int found = -1;
        for (int k = 0; k < known && found < 0; ++k) {
            const int i = (next + k) % known;
            const Module &module = s_installed.modules[i];
            if (module.address == map.l_addr && module.loaderName == map.l_name)
                found = i;
        }
        bool added;
        if (found >= 0) {
            const Module &module = s_installed.modules[found];
            added = s_now.append(module, s_installed.text + module.line, module.lineLength,
                                 module.path - module.line);
            next = found + 1;
        } else {
            added = describeSafely(map, steps == 0);
        }
        if (!added)
            break;
        at = map.l_next;
    }
    if (at)
        s_now.cut = true;
}

} // namespace

void collectModules(const char *executablePath)
{
    // backtrace() loads its unwinder on first use: now, so that it is listed, not in the handler.
    void *frames[4];
    ::backtrace(frames, 4);
    s_installedCount.store(-1, std::memory_order_release);
    s_pageSize = ::getauxval(AT_PAGESZ) ? ::getauxval(AT_PAGESZ) : 4096;
    s_mainProgramHeaders = reinterpret_cast<const void *>(::getauxval(AT_PHDR));
    std::strncpy(s_executablePath, executablePath ? executablePath : "", sizeof(s_executablePath) - 1);
    s_installed.count = 0;
    s_installed.textSize = 0;
    Collection collection;
    ::dl_iterate_phdr(addToTable, &collection);
    s_loaderDebug = collection.loaderDebug;
    if (!collection.overflow)
        s_installedCount.store(s_installed.count, std::memory_order_release);
}

void takeModules()
{
    if (s_taken)
        return;
    // Without the loader's record there is nothing to walk: the table is the best there is.
    if (tableIsCurrent() || (!s_loaderDebug && s_installedCount.load() >= 0)) {
        s_taken = &s_installed;
        return;
    }
    walkLoaderList();
    s_taken = &s_now;
}

const char *moduleText()
{
    return s_taken ? s_taken->text : "";
}

std::size_t moduleTextSize()
{
    return s_taken ? s_taken->textSize : 0;
}

bool modulesCut()
{
    return s_taken && s_taken->cut;
}

void formatFrame(std::uintptr_t address, TextBuffer &line)
{
    const Module *in = nullptr;
    for (int i = 0; s_taken && i < s_taken->count && !in; ++i) {
        const Module &module = s_taken->modules[i];
        if (address >= module.start && address < module.end)
            in = &module;
    }
    if (in) {
        line.add(s_taken->text + in->path, in->pathLength);
        line.add("(+0x");
        line.number(address - in->address, 1, 16);
        line.add(")");
    }
    line.add("[0x");
    line.number(address, 1, 16);
    line.add("]\n");
}

} // namespace handler
} // namespace zvcrash
