/*
 * Entry point: startup_configuration runs before run_merge, whose result becomes the exit status.
 */
#include "environment/configuration.hpp"
#include "merge/driver.hpp"

int main(int argc, char** argv) {
    startup_configuration();
    return run_merge(argc, argv);
}
