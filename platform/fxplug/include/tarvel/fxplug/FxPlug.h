// The plug-in side of the host interface, in one include.
#pragma once

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxImageTile.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/fxplug/FxPrincipal.h>
#include <tarvel/fxplug/FxRect.h>
#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxplug/FxTypes.h>
#include <tarvel/fxplug/PROAPIAccessing.h>
