// Everything of the dispatch stand-in in one include.
#pragma once

#include "DispatchApply.h"
#include "DispatchOnce.h"
#include "DispatchQueue.h"
#include "DispatchProcessorCount.h"
#include "DispatchSemaphore.h"
#include "DispatchTimerSource.h"
#include "DispatchWorkerPool.h"
