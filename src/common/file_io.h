// Whole reads and writes of the files the back ends read images from and
// write backups to.
#pragma once

#include "ce/types.h"

// Reads exactly `bytes` bytes from the file's current position. FALSE on a
// failed read or when the file ends first.
BOOL ReadFileExactly(HANDLE file, void* buffer, DWORD bytes);

// Writes all `bytes` bytes at the file's current position. FALSE when the
// write fails or stops short.
BOOL WriteFileExactly(HANDLE file, const void* buffer, DWORD bytes);

// The file's whole size (both halves of GetFileSize). FALSE when it fails.
BOOL FileSize64(HANDLE file, ULONGLONG* size);
