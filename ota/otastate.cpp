/*
 * Defines the single process-wide upgrade record that the window's slots share.
 */
#include "otastate.h"

OtaState otaState;
