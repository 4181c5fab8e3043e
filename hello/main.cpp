// The echo program: what the loader handed over, one open, and errno after it.
#include "libc/errno.h"
#include "libc/lowlib.h"
#include "libc/start.h"
#include "libc/stdlib.h"

namespace libc {

int main(int argc, char** argv, char** envp) {
    printf("argc = %d\n", argc);
    for (int i = 0; i < argc; ++i) {
        printf("%s\n", argv[i]);
    }
    printf("envp\n");
    for (int i = 0; envp[i] != nullptr; ++i) {
        printf("%s\n", envp[i]);
    }
    printf("Hello World\n");
    int r = open("hoge", 0);  // the descriptor is left open
    printf("open(\"hoge\") = %d\n", r);
    // Read only now: the writes of the line above have rewritten errno.
    printf("errno = %d\n", errno);
    return 0;
}

}  // namespace libc
