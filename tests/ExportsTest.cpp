// The shipped shared object: what its dynamic symbol table offers, and that
// loading and using it starts no thread.

#include <cerulix_scheduling/NpuScheduling.h>

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>

namespace zvr::cerulix::testing {
namespace {

using ::testing::UnorderedElementsAre;

struct DynamicSymbol {
    std::string name;
    unsigned type;
};

// The symbols that the object defines in .dynsym, read from its section headers.
std::vector<DynamicSymbol> DefinedDynamicSymbols(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    std::vector<DynamicSymbol> symbols;
    Elf64_Ehdr header;
    if (image.size() < sizeof(header)) {
        *error = "not readable: " + path;
        return symbols;
    }
    std::memcpy(&header, image.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > image.size()) {
        *error = "not a 64-bit ELF object with section headers";
        return symbols;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    int tables = 0;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        ++tables;
        const Elf64_Shdr& strings = sections.at(section.sh_link);
        const size_t count = section.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 1; i < count; ++i) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + i * sizeof(Elf64_Sym),
                        sizeof(symbol));
            if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) {
                continue;
            }
            symbols.push_back(DynamicSymbol{image.data() + strings.sh_offset + symbol.st_name,
                                            static_cast<unsigned>(ELF64_ST_TYPE(symbol.st_info))});
        }
    }
    if (tables != 1) *error = "expected one .dynsym, found " + std::to_string(tables);
    return symbols;
}

TEST(ExportsTest, SharedObjectDefinesExactlyTheSixFunctions) {
    std::string error;
    const std::vector<DynamicSymbol> symbols =
            DefinedDynamicSymbols(CERULIX_SHARED_LIBRARY_PATH, &error);
    ASSERT_EQ("", error);
    std::vector<std::string> names;
    for (const DynamicSymbol& symbol : symbols) {
        names.push_back(symbol.name);
        EXPECT_EQ(static_cast<unsigned>(STT_FUNC), symbol.type) << symbol.name;
    }
    EXPECT_THAT(names, UnorderedElementsAre(
                               "NpuSchedulingAcquireSession", "NpuSchedulingGetEffectivePriority",
                               "NpuSchedulingReleaseSession", "NpuSchedulingEnableLocalCache",
                               "NpuSchedulingDisableLocalCache",
                               "NpuSchedulingIsStrictUidTrackingEnabled"));
}

size_t ThreadCount() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(tasks);
    }
    return count;
}

// Without a service no transaction happens, so no host binder thread may appear either:
// any new thread would be the library's.
TEST(ExportsTest, LoadingAndOneCallWithoutAServiceStartNoThread) {
    AHostBinder_clearServices();
    const size_t before = ThreadCount();
    ASSERT_GT(before, 0u);
    void* library = dlopen(CERULIX_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    EXPECT_EQ(before, ThreadCount());

    using Acquire = int (*)(int, int, int, NpuSchedulingSessionHandle*);
    using Release = int (*)(NpuSchedulingSessionHandle, int);
    const auto acquire = reinterpret_cast<Acquire>(dlsym(library, "NpuSchedulingAcquireSession"));
    const auto release = reinterpret_cast<Release>(dlsym(library, "NpuSchedulingReleaseSession"));
    ASSERT_NE(nullptr, acquire);
    ASSERT_NE(nullptr, release);
    NpuSchedulingSessionHandle handle = nullptr;
    EXPECT_EQ(-1, acquire(10123, 1, 1, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(-1, release(nullptr, 0));
    EXPECT_EQ(before, ThreadCount());
    // The object stays loaded (it is NODELETE); dlclose still succeeds.
    EXPECT_EQ(0, dlclose(library));
    EXPECT_EQ(before, ThreadCount());
}

}  // namespace
}  // namespace zvr::cerulix::testing
