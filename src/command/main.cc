#include <iostream>

#include "command/run.h"

int main(int argc, char** argv) { return varnhold::command::Run(argc, argv, std::cout, std::cerr); }
