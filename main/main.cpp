/*
 * Program entry: all start-up and the event loop run inside kiv_main().
 */
#include "main/Startup.h"

int main(int argc, char** argv) { return kiv_main(argc, argv); }
