// Everything a kernel-mode driver of this platform includes.
#pragma once

#include "nt/dbg.h"
#include "nt/ex.h"
#include "nt/io.h"
#include "nt/ke.h"
#include "nt/rtl.h"
#include "nt/scsi.h"
#include "nt/se.h"
#include "nt/status.h"
#include "nt/storage.h"
#include "nt/types.h"
#include "nt/zw.h"
