#include <cstdlib>

#include "engine/catalogue/model.h"
#include "engine/shell/native.h"

// Ends with _Exit so that a cancel watcher still blocked in a read never delays or
// disturbs the exit; every line has already been written unbuffered.
int main(int argc, char** argv) { std::_Exit(tamberlin::run_and_report(argc, argv, tamberlin::builtin_catalogue())); }
