// Start-up of the media framework for the engine.
#pragma once

// Initialises the framework with the program's own plugins and checks that every
// factory of the pipeline exists; 1 on success.
int emf_startup_framework();
