/* The yardstick for image_builder's cost: the same steps written plainly in
 * C, with malloc and memset, unbuffered stdio and a byte-at-a-time sum. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds the image in one zeroed block, payload first and header last, since the header needs the
   payload's length and sum; the first failing step returns 1. */
int main(int argc, char *argv[])
{
    if (argc != 3)
        return 1;
    unsigned char *buffer = malloc(16384);
    if (buffer == NULL)
        return 1;
    /* The reserved words at 4 and 12 are never written later, so they stay zero from here. */
    memset(buffer, 0, 16384);
    FILE *source = fopen(argv[1], "rb");
    if (source == NULL)
        return 1;
    setvbuf(source, NULL, _IONBF, 0);
    fseek(source, 0, SEEK_END);
    long length = ftell(source);
    fseek(source, 0, SEEK_SET);
    if (length < 0 || length > 16368 || fread(buffer + 16, 1, (size_t)length, source) != (size_t)length)
        return 1;
    fclose(source);
    uint32_t sum = 0;
    /* Bytes past the payload are zero and add nothing. */
    for (size_t index = 16; index < 16384; ++index)
        sum += buffer[index];
    /* A 100-byte payload gives 116, also the count written out. */
    uint32_t total = (uint32_t)length + 16;
    memcpy(buffer, &total, 4);
    memcpy(buffer + 8, &sum, 4);
    FILE *destination = fopen(argv[2], "wb");
    if (destination == NULL)
        return 1;
    setvbuf(destination, NULL, _IONBF, 0);
    if (fwrite(buffer, 1, total, destination) != total)
        return 1;
    if (fclose(destination) != 0)
        return 1;
    free(buffer);
    return 0;
}
