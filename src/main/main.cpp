// The program's entry point: the command line decides everything.
#include "main/cli.hpp"

int main(int argc, char** argv) {
    return tolvane::cli::main(argc, argv);
}
