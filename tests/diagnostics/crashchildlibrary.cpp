// A library that the crash child loads and unloads; its constructor calls back into the child.

extern "C" void crashchildLibraryLoaded();

namespace {
__attribute__((constructor)) void loaded()
{
    crashchildLibraryLoaded();
}
} // namespace
