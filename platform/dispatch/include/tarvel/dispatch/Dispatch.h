// Everything of the dispatch stand-in in one include.
#pragma once

#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/dispatch/DispatchOnce.h>
#include <tarvel/dispatch/DispatchProcessorCount.h>
#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/dispatch/DispatchWorkerPool.h>
