// Stands in for the desktop client "zv_PCClient.exe" in tests: writes the arguments it was started
// with (without the program name), each ended by a NUL byte, to the file named by
// $ZV_PCCLIENT_RECORD. The file appears whole: it is written under another name and renamed.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char *argv[])
{
    const char *record = std::getenv("ZV_PCCLIENT_RECORD");
    if (!record)
        return 1;
    const std::string partial = std::string(record) + ".partial";
    std::FILE *file = std::fopen(partial.c_str(), "wb");
    if (!file)
        return 1;
    for (int i = 1; i < argc; ++i)
        std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, file);
    if (std::fclose(file) != 0)
        return 1;
    return std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
