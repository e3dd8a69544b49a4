// The one version of the product: the version resource of tavelstrom.dll is
// made from it, and ./tavel dist names the SDK and the installer after it.
#pragma once

#define TAVELSTROM_VERSION_MAJOR 2
#define TAVELSTROM_VERSION_MINOR 1
#define TAVELSTROM_VERSION_PATCH 1
#define TAVELSTROM_VERSION_BUILD 664

// "2,1,1,664", as the version block's strings write it.
#define TAVELSTROM_TEXT_(x) #x
#define TAVELSTROM_TEXT(x) TAVELSTROM_TEXT_(x)
#define TAVELSTROM_VERSION_STRING                                                              \
    TAVELSTROM_TEXT(TAVELSTROM_VERSION_MAJOR) "," TAVELSTROM_TEXT(TAVELSTROM_VERSION_MINOR) "," \
    TAVELSTROM_TEXT(TAVELSTROM_VERSION_PATCH) "," TAVELSTROM_TEXT(TAVELSTROM_VERSION_BUILD)
