// The JSON side of the codec in one include: ParseJson / DecodeJson / FromJson (json_reader.h)
// and JsonWriter / WriteJson / ToJson (json_writer.h). Records include this header in the files
// that implement their JSON hooks.
//
// Choices that records rely on:
//   - A list that is null when it was never filled, and must be written as null rather than []
//     (e.g. a certificate without issuers), is declared std::optional<std::vector<T>>. A plain
//     std::vector<T> reads null as empty and always writes [] (unless omitempty drops it).
//   - Free-form maps that distinguish absent (null) from empty ({}) are AnyMap.
//   - A JSON decoder hook is called for null too (so a type can give null a meaning); treat
//     null as "leave unchanged" unless the type says otherwise. Types with only a text form are not called for
//     null.
//   - Hooks decode their parts with codec::DecodeJson(part, value[, "key"]) and encode them with
//     w.Write(part); both keep the generic rules above, including error key paths.
//
// Thread-safety: see the two headers.
#pragma once

#include "codec/json_reader.h"
#include "codec/json_writer.h"
