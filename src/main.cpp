// Fotaro: ID photos from a portrait, served to its own desktop window.
#include "app/startup.h"

int main(int argc, char** argv) { fotaro::run_program(argc, argv); }
