// The stand-in engine: answers as mihomo or as sing-box, chosen by the name it is started under.
#include "standins/engine/engine.h"

int main(int argc, char** argv) { return velmoran::standin::run_engine(argc, argv); }
