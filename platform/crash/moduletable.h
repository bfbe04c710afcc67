#pragma once

// The loaded modules, for crash reports: one line per module, "0x<load address> <GNU build id, or
// -> <path>\n", in the loader's order, with the address range each module spans so that a frame's
// address can be given as an offset in its module.
//
// The table is made at install, where the loader may be asked. In the fatal-signal handler the
// loader is never entered (no dladdr, dl_iterate_phdr or backtrace_symbols: they wait for the
// loader's lock, which dlopen holds across library constructors) and nothing is read directly
// that an unload may have unmapped: the loader's list is walked through a copying system call that
// fails on a missing page instead of faulting.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvcrash {
namespace handler {

// The crash layer's number formatter: value's digits in base (up to 16), at least minDigits of
// them, without allocating.
struct Digits
{
    char text[64];
    std::size_t size = 0;
    Digits(unsigned long long value, int minDigits = 1, unsigned base = 10)
    {
        int i = sizeof(text);
        do {
            const unsigned digit = unsigned(value % base);
            text[--i] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
            value /= base;
            --minDigits;
        } while (i > 0 && (value != 0 || minDigits > 0));
        size = sizeof(text) - std::size_t(i);
        std::memmove(text, text + i, size);
    }
};

// Appends to a fixed buffer without allocating; what does not fit is cut.
struct TextBuffer
{
    char data[4096 + 256];
    std::size_t size = 0;
    void add(const char *s, std::size_t n)
    {
        if (size + n >= sizeof(data))
            n = sizeof(data) - 1 - size;
        std::memcpy(data + size, s, n);
        size += n;
        data[size] = '\0';
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void number(unsigned long long value, int minDigits = 1, unsigned base = 10)
    {
        const Digits digits(value, minDigits, base);
        add(digits.text, digits.size);
    }
    // A path on one line: control characters become '?'.
    void addPath(const char *s, std::size_t n)
    {
        for (std::size_t i = 0; i < n && s[i] && size + 1 < sizeof(data); ++i)
            data[size++] = static_cast<unsigned char>(s[i]) < 0x20 ? '?' : s[i];
        data[size] = '\0';
    }
};

// Lists the loaded modules with their load address and build id for the reports (the main
// program under the path given), after loading the unwinder that backtrace() needs, so that the
// handler never makes backtrace() load it. Caller serialises.
void collectModules(const char *executablePath);

// In the handler, once: the modules as they are now. The table made at install when nothing was
// loaded or unloaded since; otherwise the loader's list walked afresh, each module's lines as the
// table has them, a module loaded later read safely, one that cannot be read listed with "-" for
// its build id, and the walk cut short where the list cannot be read (modulesCut tells).
void takeModules();

// The module list's text, as takeModules found it.
const char *moduleText();
std::size_t moduleTextSize();
bool modulesCut();

// One backtrace line for a frame: "<module>(+0x<offset in the module>)[0x<address>]\n", or
// "[0x<address>]\n" for an address in no listed module.
void formatFrame(std::uintptr_t address, TextBuffer &line);

} // namespace handler
} // namespace zvcrash
