// tvx_dump: the program around run_tvx_dump (tools/common/dump_tool.hpp).
#include <cstdio>

#include "tools/common/dump_tool.hpp"

int main(int argc, char** argv) {
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    return run_tvx_dump(argc, argv);
}
