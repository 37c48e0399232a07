/*
 * Storage and starting values for the main window's shared module state.
 */
#include "U_MainGlobals.h"

bool LoggedIn = false;
bool MicrophoneOn = true;
bool MainDestroying = false;
bool HideOnActivate = false;
TExImage* CallStateBtn = nullptr;
