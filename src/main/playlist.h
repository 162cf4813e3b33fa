// Playlist reader: turns a path from a file command into the media file to play.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define GST_PLAYLIST_OK 0
#define GST_PLAYLIST_NO_ACCESS (-1)
#define GST_PLAYLIST_NO_OPEN (-2)
#define GST_PLAYLIST_NO_READ (-3)
#define GST_PLAYLIST_FORMAT (-4)

// src: a path of at most 255 characters. dst: 256 bytes, receives the file to play:
// src itself when it is no ".m3u" playlist, else the playlist's next playable entry
// after the one returned last time for the same playlist, wrapping at its end.
int get_playlist_data(const char *src, char *dst);

#ifdef __cplusplus
}
#endif
