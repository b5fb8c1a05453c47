// The model checker's unistd.h refuses C++; the cache's state needs only getuid
// (ModelSupport.h defines it).
#pragma once

extern "C" unsigned int getuid(void);
