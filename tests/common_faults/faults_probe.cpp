// Passes fault sites as its arguments say, in a process of its own, so that the environment
// form (PXL_TEST_FAULTS) is read afresh. Its stderr goes to stdout, so the caller sees a
// refusal's message in the same output.
//
//   arm <site> <after> <action>   PxlTestArmFault; prints "a" and its result
//   pass <site>                   PxlTestFaultDue; prints 1 when the pass fails, else 0
//   passes <site>                 PxlTestFaultPasses; prints "p" and the count
//
// Everything printed is flushed at once, so what a killed probe did is all on stdout.
#include <pxlfaults.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char **argv) {
    ::dup2(1, 2);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    auto number = [&](int i) {
        return static_cast<ULONG>(i < argc ? std::strtoul(argv[i], nullptr, 10) : 0);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view command = argv[i];
        if (command == "arm") {
            const APIRET rc = PxlTestArmFault(number(i + 1), number(i + 2), number(i + 3));
            std::printf("a%u", static_cast<unsigned>(rc));
            i += 3;
        } else if (command == "pass") {
            std::printf("%d", PxlTestFaultDue(number(++i)) ? 1 : 0);
        } else if (command == "passes") {
            std::printf("p%u", static_cast<unsigned>(PxlTestFaultPasses(number(++i))));
        } else {
            std::printf("unknown command %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
