// The plug-in side of the host interface, in one include.
#pragma once

#include "FxError.h"
#include "FxHostServiceAPIs.h"
#include "FxImageTile.h"
#include "FxParameterAPIs.h"
#include "FxPrincipal.h"
#include "FxRect.h"
#include "FxTileableEffect.h"
#include "FxTypes.h"
#include "PROAPIAccessing.h"
