#include "TarvelFrameClient.h"
