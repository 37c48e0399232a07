#pragma once
// The main window's module state that other windows read: whether a user is logged in, the
// microphone switch, whether the main window is being torn down, the hide-on-activate flag of
// the login's end, and the one call-state button that every call frame paints.
class TExImage;

extern bool LoggedIn;
extern bool MicrophoneOn;
extern bool MainDestroying;
extern bool HideOnActivate;
// The floating window's 90 by 90 button once it exists; before that the main window's.
extern TExImage* CallStateBtn;
