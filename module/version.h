/* The product's version, the one place it is written: the DLL's version
   resource and the player's --version both read it. Plain preprocessor
   definitions, so the resource compiler can include this file too. */
#ifndef TAVELSTROM_VERSION_H
#define TAVELSTROM_VERSION_H

#define TAVEL_VERSION_MAJOR 2
#define TAVEL_VERSION_MINOR 1
#define TAVEL_VERSION_BUILD 1
#define TAVEL_VERSION_REVISION 664

#define TAVEL_VERSION_NUMBERS TAVEL_VERSION_MAJOR,TAVEL_VERSION_MINOR,TAVEL_VERSION_BUILD,TAVEL_VERSION_REVISION
#define TAVEL_VERSION_QUOTE_(...) #__VA_ARGS__
#define TAVEL_VERSION_QUOTE(...) TAVEL_VERSION_QUOTE_(__VA_ARGS__)
/* "2,1,1,664": the numbers as the version resource's strings spell them. */
#define TAVEL_VERSION_RESOURCE_TEXT TAVEL_VERSION_QUOTE(TAVEL_VERSION_NUMBERS)

#endif
