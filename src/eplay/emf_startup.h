// Start-up of the media framework for the engine.
#pragma once

// Initialises the framework with the program's own plugins; 1 on success.
int emf_startup_framework();
