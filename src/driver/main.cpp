// veskor: lowercases the file descriptions of a PCBoard DIR listing in
// place, keeping the previous contents as a ".BAK" backup.
#include "driver/conversion.h"

int main(int argc, char** argv) { veskor::runConversion(argc, argv); }
