/*
 * Passes the arguments, without the program name, to lumo_main and returns its status.
 */
#include <string>
#include <vector>

int lumo_main(const std::vector<std::string>& args);

int main(int argc, char** argv) { return lumo_main(std::vector<std::string>(argv + 1, argv + argc)); }
