// ZORPA_sc: the scanner of one Hameg HMP4030/HMP4040 power supply.
#include "zorpa_sc/scanner_process.h"

int main(int argc, char** argv) { scan_Main(argc, argv); }
