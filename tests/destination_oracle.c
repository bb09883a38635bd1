/* What a plain tool does with its destination, for the tests to compare the
   command with: fopen(path, "wb"), one fwrite of the bytes of the file given
   first, fclose. Prints the command's own messages. */
#include <stdio.h>

int main(int argc, char** argv)
{
    static unsigned char bytes[16384];
    FILE* source = NULL;
    FILE* destination = NULL;
    size_t size = 0;
    if (argc != 3)
        return 2;
    source = fopen(argv[1], "rb");
    if (source == NULL)
        return 2;
    size = fread(bytes, 1, sizeof bytes, source);
    (void)fclose(source);
    destination = fopen(argv[2], "wb");
    if (destination == NULL) {
        (void)fputs("fopen file error", stdout);
        return 255;
    }
    if (fwrite(bytes, 1, size, destination) != size) {
        (void)fputs("file fwrite error\n", stdout);
        (void)fclose(destination);
        return 255;
    }
    if (fclose(destination) != 0) {
        (void)fputs("file fwrite error\n", stdout);
        return 255;
    }
    return 0;
}
