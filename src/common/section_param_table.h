// The four named parameters of a back end ("filename", "format",
// "sections", "callback") as one table over the back end's context, whose
// fields fileName (260 characters and the terminator), sections, callback
// and format they set and get, and over its own name tables. A missing
// value or destination is a DEBUGCHK failure of the back end.
#pragma once

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/section_params.h"
#include "src/updatelib/update_lib.h"

constexpr DWORD kSectionParamMaxFileNameLength = 260;

template <typename Context, const SectionNameRow* kSections, const SectionNameRow* kFormats, DWORD kUnknownFormat,
          void (*kDebugCheckFailed)(int), const WCHAR* kSocName>
struct SectionParameters {
  static_assert(sizeof(Context::fileName) / sizeof(WCHAR) == kSectionParamMaxFileNameLength + 2);

  static Context* AsContext(void* context) { return static_cast<Context*>(context); }
  static LPCWSTR AsText(UpdateLibInt value) { return reinterpret_cast<LPCWSTR>(value); }

  // Copies `text` with its terminator when `destBytes` holds it; returns the
  // text's bytes without the terminator, or 0.
  static DWORD CopyText(LPCWSTR text, void* dest, DWORD destBytes) {
    const DWORD length = static_cast<DWORD>(wcslen(text));
    if (destBytes < (length + 1) * sizeof(WCHAR)) return 0;
    wcscpy(static_cast<WCHAR*>(dest), text);
    return length * static_cast<DWORD>(sizeof(WCHAR));
  }

  static BOOL SetFileName(void* param, UpdateLibInt value) {
    Context* context = AsContext(param);
    LPCWSTR name = AsText(value);
    if (name == nullptr) {
      kDebugCheckFailed(__LINE__);
      context->fileName[0] = 0;
      return FALSE;
    }
    if (wcslen(name) > kSectionParamMaxFileNameLength) {
      return SetFailureReason(ERROR_FILENAME_EXCED_RANGE, u"the file name is longer than %u characters",
                              static_cast<unsigned>(kSectionParamMaxFileNameLength));
    }
    wcscpy(context->fileName, name);
    return TRUE;
  }

  static DWORD GetFileName(void* param, void* dest, DWORD destBytes) {
    if (dest == nullptr) {
      kDebugCheckFailed(__LINE__);
      return 0;
    }
    return CopyText(AsContext(param)->fileName, dest, destBytes);
  }

  static BOOL SetFormat(void* param, UpdateLibInt value) {
    LPCWSTR name = AsText(value);
    const DWORD format = name != nullptr ? SectionValueOfName(kFormats, name) : kNoSectionValue;
    AsContext(param)->format = format != kNoSectionValue ? format : kUnknownFormat;
    if (format != kNoSectionValue) return TRUE;
    WCHAR known[kFailureTextChars];
    ListSectionNames(kFormats, kUnknownFormat, known, kFailureTextChars);
    return SetFailureReason(ERROR_NOT_SUPPORTED, u"no format %s on %s (%s)", name, kSocName, known);
  }

  static DWORD GetFormat(void* param, void* dest, DWORD destBytes) {
    if (dest == nullptr) {
      kDebugCheckFailed(__LINE__);
      return 0;
    }
    LPCWSTR name = SectionNameOfValue(kFormats, AsContext(param)->format);
    return name != nullptr ? CopyText(name, dest, destBytes) : 0;
  }

  static BOOL SetSections(void* param, UpdateLibInt value) {
    Context* context = AsContext(param);
    context->sections = 0;
    LPCWSTR list = AsText(value);
    if (list == nullptr) {
      kDebugCheckFailed(__LINE__);
      return FALSE;
    }
    return ParseSectionList(kSections, list, &context->sections, kSocName);
  }

  static DWORD GetSections(void* param, void* dest, DWORD destBytes) {
    if (dest == nullptr) {
      kDebugCheckFailed(__LINE__);
      return 0;
    }
    return JoinSectionNames(kSections, AsContext(param)->sections, static_cast<WCHAR*>(dest), destBytes);
  }

  static BOOL SetCallback(void* param, UpdateLibInt value) {
    AsContext(param)->callback = reinterpret_cast<ProgressFunction>(value);
    return TRUE;
  }

  // The slot is pointer-wide: the getter needs room for a whole pointer.
  static DWORD GetCallback(void* param, void* dest, DWORD destBytes) {
    if (dest == nullptr) {
      kDebugCheckFailed(__LINE__);
      return 0;
    }
    if (destBytes < sizeof(UpdateLibInt)) return 0;
    *static_cast<UpdateLibInt*>(dest) = reinterpret_cast<UpdateLibInt>(AsContext(param)->callback);
    return sizeof(UpdateLibInt);
  }

  static constexpr ParamTableRow kTable[] = {
      {kParamString, u"filename", SetFileName, GetFileName},
      {kParamString, u"format", SetFormat, GetFormat},
      {kParamString, u"sections", SetSections, GetSections},
      {kParamInteger, u"callback", SetCallback, GetCallback},
      {kParamString, nullptr, nullptr, nullptr},
  };
};
