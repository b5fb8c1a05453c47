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
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hostbinder/HostBinder.h>
#include "OwnProcess.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::UnorderedElementsAre;

struct DynamicSymbol {
    std::string name;
    unsigned type;
};

// The types of one ELF class: the shipped object is ELF64 on 64-bit targets, ELF32 on
// 32-bit ones.
template <typename Header, typename Section, typename Symbol, int kClass>
struct ElfLayout {
    using Ehdr = Header;
    using Shdr = Section;
    using Sym = Symbol;
    static constexpr int kElfClass = kClass;
};
using Elf64Layout = ElfLayout<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, ELFCLASS64>;
using Elf32Layout = ElfLayout<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, ELFCLASS32>;
using NativeLayout = std::conditional_t<sizeof(void*) == 8, Elf64Layout, Elf32Layout>;

// The symbols that the object defines in .dynsym, read from its section headers.
template <typename Elf>
std::vector<DynamicSymbol> DefinedDynamicSymbols(const std::vector<char>& image,
                                                 std::string* error) {
    std::vector<DynamicSymbol> symbols;
    typename Elf::Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    if (header.e_shentsize != sizeof(typename Elf::Shdr) ||
        header.e_shoff + size_t{header.e_shnum} * sizeof(typename Elf::Shdr) > image.size()) {
        *error = "an ELF object without section headers";
        return symbols;
    }
    std::vector<typename Elf::Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff,
                header.e_shnum * sizeof(typename Elf::Shdr));
    int tables = 0;
    for (const typename Elf::Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        ++tables;
        const typename Elf::Shdr& strings = sections.at(section.sh_link);
        const size_t count = section.sh_size / sizeof(typename Elf::Sym);
        for (size_t i = 1; i < count; ++i) {
            typename Elf::Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + i * sizeof(typename Elf::Sym),
                        sizeof(symbol));
            // The binding is the info byte's high half, the type its low half, in both classes.
            if (symbol.st_shndx == SHN_UNDEF || ELF32_ST_BIND(symbol.st_info) == STB_LOCAL) {
                continue;
            }
            symbols.push_back(DynamicSymbol{image.data() + strings.sh_offset + symbol.st_name,
                                            static_cast<unsigned>(ELF32_ST_TYPE(symbol.st_info))});
        }
    }
    if (tables != 1) *error = "expected one .dynsym, found " + std::to_string(tables);
    return symbols;
}

// The same for a file, which must be of this target's ELF class.
std::vector<DynamicSymbol> DefinedDynamicSymbols(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    if (image.size() < sizeof(NativeLayout::Ehdr) ||
        std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        *error = "not an ELF object: " + path;
        return {};
    }
    const int elfClass = image[EI_CLASS];
    if (elfClass != NativeLayout::kElfClass) {
        *error = "ELF class " + std::to_string(elfClass) + ", not this target's " +
                 std::to_string(NativeLayout::kElfClass);
        return {};
    }
    return DefinedDynamicSymbols<NativeLayout>(image, error);
}

// About the process: what loading the library and a first call start.
CERULIX_OWN_PROCESS(ExportsTest);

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
