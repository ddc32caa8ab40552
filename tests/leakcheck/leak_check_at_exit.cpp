// The leak check at exit under the sanitizer options the test run sets: it
// must survive a dynamic TLS block that lies 16 bytes past a page boundary,
// which GCC 12's runtime mistakes for an old glibc's block with its bounds in
// front of it, and it must still report a real leak.
//
// leak_check_at_exit LIBRARY [leak]

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: leak_check_at_exit LIBRARY [leak]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto touch = reinterpret_cast<char* (*)()>(dlsym(library, "TouchBlock"));

    // The allocator hands out blocks of one size one after the other: take
    // them until the next one, glibc's block for the library, starts 16 bytes
    // past a page boundary.
    constexpr std::size_t kBlock = sizeof(char[24]);
    std::vector<void*> taken;
    taken.reserve(100000);
    taken.push_back(std::malloc(kBlock));
    taken.push_back(std::malloc(kBlock));
    const std::intptr_t step = static_cast<char*>(taken[1]) - static_cast<char*>(taken[0]);
    while (taken.size() < taken.capacity() && (reinterpret_cast<std::uintptr_t>(taken.back()) + step) % 4096 != 16)
        taken.push_back(std::malloc(kBlock));
    const char* block = touch();
    for (void* p : taken)
        std::free(p);
    std::printf("dynamic TLS block %s 16 bytes past a page boundary\n",
                reinterpret_cast<std::uintptr_t>(block) % 4096 == 16 ? "lies" : "does not lie");

    if (argc > 2 && std::strcmp(argv[2], "leak") == 0) {
        void* volatile lost = std::malloc(100);
        lost = nullptr;
        (void)lost;
    }
    return 0;
}
