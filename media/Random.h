#pragma once
// Random source identifiers for recorded sources: an MD5 digest over the
// time of day, process, host and user facts, folded to 32 or 16 bits.

#include <cstdint>

uint32_t md_32(const unsigned char* bytes, int length);
uint16_t md_16(const unsigned char* bytes, int length);
uint32_t random32();
int random16();
