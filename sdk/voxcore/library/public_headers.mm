// The umbrella header stands alone: an application includes only it.
#import "sdk/voxcore/include/zr_voxcore.h"
