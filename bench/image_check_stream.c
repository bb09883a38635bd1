/* The stream functions alone, as a receiver links them, for measuring their
 * code size. */
#include <image_builder/image_check.h>

/* Each wrapper has external linkage, so the header's static inline function it calls gets code
   here even with no caller in the file. One stream passes through them in order: start resets it,
   bytes takes each piece in turn, finish judges everything fed. */
void receive_start(struct image_check_stream *stream);
enum image_check_result receive_bytes(struct image_check_stream *stream, const void *bytes, size_t count);
uint32_t receive_expected_size(const struct image_check_stream *stream);
enum image_check_result receive_finish(const struct image_check_stream *stream);

void receive_start(struct image_check_stream *stream)
{
    image_check_stream_start(stream);
}

enum image_check_result receive_bytes(struct image_check_stream *stream, const void *bytes, size_t count)
{
    return image_check_stream_feed(stream, bytes, count);
}

/* Gives 0 until 16 bytes have been fed. */
uint32_t receive_expected_size(const struct image_check_stream *stream)
{
    return image_check_stream_expected_size(stream);
}

enum image_check_result receive_finish(const struct image_check_stream *stream)
{
    return image_check_stream_finish(stream);
}
