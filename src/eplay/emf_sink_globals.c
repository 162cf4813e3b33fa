/* Process globals the video sink reads. The sink owns g_fb_num and g_ipu_num; these
 * weak definitions stand until it is linked in, so the engine links on its own. */
#include "emf_eplay.h"

EmfDisplayArea *g_rect = 0;
__attribute__((weak)) int g_fb_num = 1;
__attribute__((weak)) int g_ipu_num = 0;
