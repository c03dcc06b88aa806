/*
 * Turns channel records into the XML document of a channel kind and writes the schema that
 * describes it. chan_StageChannelXml builds the tree in memory and leaves it as a staged file;
 * chan_PublishChannelXml puts that file in place and then renews the schema, so that a caller can
 * do other work that may fail between the two. Errors gather in a status shared by the XML calls,
 * which is tested at a few points and not after each call. The field layouts come from the
 * record's type and from hooks of the description library, so the hooks must not be used after
 * lib.Release().
 */
#include "config/channel_xml_writer.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/cfg_elements.h"
#include "config/cfg_fileio.h"
#include "config/channel_config.h"
#include "config/desc_library.h"
#include "config/xml_document.h"
#include "config/xml_schema.h"
#include "database/db_directory.h"
#include "platform/os_error.h"

namespace {

// Valid kinds are 0 to 6; chan_CheckSaveArguments refuses others.
constexpr int kKinds = 7;
constexpr size_t kOperationMax = 31;
// The schema splits a view here: fields 0 to 8 are declared in the channel itself, those from 9 on
// in the view's group.
constexpr int kCommonFields = 9;  // Enable .. EventEnable, the same in both views

// An entry is null when the library doesn't offer the function. mixed matters only for the schema,
// the others for the document or for both.
struct XmlHooks {
  ExFnGetChannelHwType* hw_type;
  ExFnUndecorateChannelHw* undecorate_hw;
  ExFnGetChannelExtraSize* extra_size;
  ExFnGetChannelExtraType* extra_type;
  ExFnUndecorateChannelExtra* undecorate_extra;
  ExFnGetMixedChannelType* mixed;
};

XmlHooks find_hooks(const ExLibrary& lib) {
  XmlHooks h{};
  h.hw_type = lib.Hook<ExFnGetChannelHwType>("Ex_Get_Channel_Hw_Type");
  h.undecorate_hw = lib.Hook<ExFnUndecorateChannelHw>("Ex_Undecorate_Channel_Hw");
  h.extra_size = lib.Hook<ExFnGetChannelExtraSize>("Ex_Get_Channel_Extra_Size");
  h.extra_type = lib.Hook<ExFnGetChannelExtraType>("Ex_Get_Channel_Extra_Type");
  h.undecorate_extra = lib.Hook<ExFnUndecorateChannelExtra>("Ex_Undecorate_Channel_Extra");
  h.mixed = lib.Hook<ExFnGetMixedChannelType>("Ex_Get_Mixed_Channel_Type");
  return h;
}

// The channel namespace's prefix: the device prefix and the kind's name.
std::string channel_prefix(const std::string& dir, int kind) {
  return xsd_Prefix(dir) + "_" + db_KindName(kind);
}

// The field list of the last description asked for, listed again only when
// the description changes.
class FieldCache {
 public:
  // The list depends on the view and the hardware description, not on the exact type, so a run of
  // like channels is listed once: analogue, analogue, digital with one description makes two
  // listings. The reference holds the list only until the next call that lists again.
  const std::vector<CfgField>& View(uint8_t type, const structs_type* hw) {
    const ChannelView view = chan_ViewOfType(type);
    if (!listed_ || view != view_ || hw != hw_) {
      ChannelViewType vt{};
      fields_ = cfg_ListFields(chan_MakeViewType(&vt, type, hw));
      listed_ = true;
      view_ = view;
      hw_ = hw;
    }
    return fields_;
  }
  // Compares the pointer alone and leaves view_ as it was, so one object must serve either View or
  // Of, not both: a View after an Of with the same pointer could return the wrong list.
  const std::vector<CfgField>& Of(const structs_type* type) {
    if (!listed_ || type != hw_) {
      fields_ = cfg_ListFields(type);
      listed_ = true;
      hw_ = type;
    }
    return fields_;
  }

 private:
  std::vector<CfgField> fields_;
  bool listed_ = false;
  ChannelView view_ = kChannelViewAnalog;
  const structs_type* hw_ = nullptr;
};

// Names the channel at work in error reports, counted from 1: index 4 gives "Channel #5" after the
// group name. The text is cut to 31 characters.
void set_operation(uint8_t type, int32_t index) {
  const std::string op =
      std::string(chan_GetGroupName(type)) + " Channel #" + std::to_string(int64_t{index} + 1);
  xml_SetErrorOperation(op.substr(0, kOperationMax).c_str());
}

// Index 0 has the id "1". When merging, an element that already has the id is reused, so a channel
// saved again doesn't appear twice. Found or new, the caller ends the node with
// xml_EndChildElement.
XmlNode* channel_element(XmlDocument* doc, XmlNode* root, int32_t index, bool merge) {
  const std::string id = std::to_string(int64_t{index} + 1);
  if (merge) {
    if (XmlNode* found = xml_FindByAttribute(root, "Channel", "id", id.c_str()); found != nullptr)
      return found;
  }
  XmlNode* channel = xml_AddChildElement(doc, "Channel", root);
  xml_CreateAndAddAttributeNode(doc, "id", id.c_str(), channel);
  return channel;
}

// Must be called for each channel in order, because the cursor finds a channel's bytes only by
// having passed those of the channels before it. The caller makes sure that extra_size and
// extra_type exist.
void write_extra(XmlDocument* doc, XmlNode* channel, int kind, int32_t index,
                 const unsigned char* record, const XmlHooks& h, ExExtraCursor* cursor,
                 FieldCache* cache, bool merge) {
  const int32_t n = h.extra_size(kind, index, record, cursor->here());
  if (const structs_type* type = h.extra_type(kind, index, record); type != nullptr) {
    // The channel's bytes when they lie within the caller's data, else
    // zeros; a copy either way, so the caller's data stays as it was.
    const bool within = n >= 0 && static_cast<size_t>(n) <= cursor->remaining();
    // With 100 bytes left, n = 40 copies 40 bytes; n = 150 with a type of 120 bytes gives 120
    // zeros; a negative n gives an empty blob.
    ExHookBlob blob(within ? cursor->here() : nullptr, within ? static_cast<size_t>(n) : 0,
                    within ? 0 : std::min(static_cast<size_t>(std::max(n, 0)), type->size));
    if (h.undecorate_extra != nullptr) h.undecorate_extra(kind, index, record, blob.blob());
    cfg_WriteElements(doc, channel, cache->Of(type), blob.data(), blob.size(), merge);
  }
  // Moves on even when the channel has no type, or the next channel would be given this one's
  // bytes.
  cursor->Advance(n);
}

// The number of "Channel" elements of the document element.
int32_t count_channels(XmlNode* root) {
  int32_t n = 0;
  XmlNode* child = xml_FirstChild(root);
  while (child != nullptr) {
    char* name = xml_getName(child);
    if (name != nullptr && std::string(name) == "Channel") ++n;
    std::free(name);
    // The sibling is fetched while the child is still held, since it is reached through the child;
    // each node and each name is given back within its own round.
    XmlNode* next = xml_NextSibling(child);
    xml_Release(child);
    child = next;
  }
  return n;
}

}  // namespace

// Records may be null only with a count of 0, and extraSize counts only with extra data. The sum
// is taken in 64 bits: first 2147483647 with count 1 gives 2147483648 and is refused, where 32
// bits would overflow. Once this passes, index + 1 fits in an int32_t for each channel.
int chan_CheckSaveArguments(const char* dir, int kind, const void* records, int32_t first,
                            int32_t count, const void* extra, int32_t extraSize) {
  if (dir == nullptr || kind < 0 || kind >= kKinds || first < 0 || count < 0 ||
      (records == nullptr && count != 0) || (extra != nullptr && extraSize < 0) ||
      int64_t{first} + count > INT32_MAX) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  return 0;
}

int chan_StageChannelXml(const char* dir, int kind, const void* records, int32_t first,
                         int32_t count, const void* extra, int32_t extraSize, int merge,
                         ChannelXmlStage* stage) {
  if (chan_CheckSaveArguments(dir, kind, records, first, count, extra, extraSize) != 0) return -1;
  const std::string d(dir);
  xml_SetErrorSource(cfgio_LastComponent(d).c_str());
  // Clears the operation, so that a failure before the first channel isn't reported under a
  // channel of an earlier call.
  xml_SetErrorOperation("");
  const std::string ns_prefix = channel_prefix(d, kind);
  ExLibrary lib(cfg_LoadExDll(dir));
  const XmlHooks h = find_hooks(lib);
  stage->path = d + "\\" + db_KindName(kind) + ".xml";
  stage->channels = 0;
  XmlDocument* doc = xml_CreateDocument();
  if (doc == nullptr) return cfg_ReportXmlFailure();
  // Replacing starts a new document, while merging begins with the stored one so that its other
  // channels survive. The root may be null, which is dealt with after the loop.
  XmlNode* root = xsd_LoadOrStartInstance(doc, stage->path, merge == 0, "Channels",
                                          xsd_NamespaceName(ns_prefix), ns_prefix + ".xsd");
  // Both hooks are needed, one to find where each channel's bytes end and one to name their
  // fields; without either the extra data stays out of the XML.
  const bool with_extra = extra != nullptr && h.extra_size != nullptr && h.extra_type != nullptr;
  ExExtraCursor cursor{static_cast<const unsigned char*>(extra),
                       extra != nullptr ? static_cast<size_t>(extraSize) : 0};
  FieldCache fields;
  FieldCache extra_fields;
  const auto* recs = static_cast<const unsigned char*>(records);
  // Stops at the first failure, before set_operation runs again, so the report still names the
  // channel that failed.
  for (int32_t i = 0; i < count && xml_GetStatus() >= 0; ++i) {
    const int32_t index = first + i;
    const unsigned char* record = recs + static_cast<size_t>(i) * kChannelConfigSize;
    const uint8_t type = record[offsetof(ChannelAnalogView, type)];
    set_operation(type, index);
    // The hooks work on a copy because undecorating changes the bytes. write_extra below is given
    // the record as the caller passed it.
    ExHookBlob copy(record, kChannelConfigSize);
    const structs_type* hw = h.hw_type != nullptr ? h.hw_type(kind, index, copy.data()) : nullptr;
    if (hw != nullptr && h.undecorate_hw != nullptr) h.undecorate_hw(kind, index, copy.blob());
    XmlNode* channel = channel_element(doc, root, index, merge != 0);
    cfg_WriteElements(doc, channel, fields.View(type, hw), copy.data(), copy.size(), merge != 0);
    if (with_extra)
      write_extra(doc, channel, kind, index, record, h, &cursor, &extra_fields, merge != 0);
    xml_EndChildElement(doc, channel);
  }
  xml_IndentTree(doc, root, 0);
  // Counted in the merged tree and not taken from count: saving 2 channels that already exist in a
  // document of 8 gives 8. It has to happen before the root is ended.
  stage->channels = xml_GetStatus() >= 0 ? count_channels(root) : 0;
  // Set only when no error stands yet, so the first cause isn't covered by this one.
  if (root == nullptr && xml_GetStatus() >= 0) cfg_FailXml("Root Element <Channels> not found");
  xml_EndChildElement(doc, root);
  xml_StageFile(doc, stage->path.c_str(), &stage->file);
  xml_Release(doc);
  lib.Release();
  // Tested after the document and the library are released, so the failure return leaves neither
  // behind.
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  return 0;
}

// Expects a stage that chan_StageChannelXml filled successfully. The schema is renewed only after
// the document is in place and only when it holds more than one channel; its outcome doesn't
// change the result.
int chan_PublishChannelXml(const char* user, const char* dir, int kind, ChannelXmlStage* stage) {
  xml_PublishFile(&stage->file, stage->path.c_str());
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  // The schema describes the whole document, merged channels included.
  if (stage->channels > 1) chan_WriteChannelXsd(user, dir, kind, nullptr, 0, stage->channels);
  return 0;
}

int chan_WriteChannelXml(const char* user, const char* dir, int kind, const void* records,
                         int32_t first, int32_t count, const void* extra, int32_t extraSize,
                         int merge) {
  ChannelXmlStage stage;
  if (chan_StageChannelXml(dir, kind, records, first, count, extra, extraSize, merge, &stage) != 0)
    return -1;
  return chan_PublishChannelXml(user, dir, kind, &stage);
}

// Builds the schema from the kind and the library alone: the hooks are asked about channel 0 with
// a blank record that carries just the type, and user, records and first are ignored.
int chan_WriteChannelXsd(const char* /*user*/, const char* dir, int kind, const void* /*records*/,
                         int32_t /*first*/, int32_t count) {
  // The zeros and nulls pass by themselves, so this tests only dir and kind.
  if (chan_CheckSaveArguments(dir, kind, nullptr, 0, 0, nullptr, 0) != 0) return -1;
  const std::string ns_prefix = channel_prefix(dir, kind);
  ExLibrary lib(cfg_LoadExDll(dir));
  const XmlHooks h = find_hooks(lib);
  // One kind per schema, or analogue and digital channels in one file of
  // kind 0 when the library says so.
  const int last = kind == 0 && h.mixed != nullptr && h.mixed() == 1 ? 1 : kind;
  // Used for both the definitions and the references below, which must agree for a reference to
  // find its group.
  auto group_name = [](int k) { return std::string("Channel_") + db_KindName(k)[0]; };
  const int rc =
      xsd_WriteSchema(dir, ns_prefix, ns_prefix + ".xsd", [&](XmlDocument* doc, XmlNode* schema) {
        for (int k = kind; k <= last; ++k) {
          unsigned char sample[kChannelConfigSize] = {};
          sample[offsetof(ChannelAnalogView, type)] = static_cast<uint8_t>(k);
          const structs_type* hw = h.hw_type != nullptr ? h.hw_type(kind, 0, sample) : nullptr;
          ChannelViewType vt{};
          XmlNode* group = xml_AddChildElement(doc, "xs:group", schema);
          xml_CreateAndAddAttributeNode(doc, "name", group_name(k).c_str(), group);
          // Holds only the view's own fields. The common ones are declared in the channel, and
          // repeating them here would demand them twice.
          XmlNode* seq = xml_AddChildElement(doc, "xs:sequence", group);
          xsd_AddTypeFields(doc, seq, chan_MakeViewType(&vt, static_cast<uint8_t>(k), hw),
                            kCommonFields, 0);
          xml_EndChildElement(doc, seq);
          xml_EndChildElement(doc, group);
        }
        XmlNode* channels = xml_AddChildElement(doc, "xs:element", schema);
        xml_CreateAndAddAttributeNode(doc, "name", "Channels", channels);
        XmlNode* channels_type = xml_AddChildElement(doc, "xs:complexType", channels);
        XmlNode* channels_seq = xml_AddChildElement(doc, "xs:sequence", channels_type);
        xml_CreateAndAddAttributeNode(doc, "minOccurs", "1", channels_seq);
        // A count below 1 is raised to 1, because an upper bound under minOccurs isn't valid in a
        // schema.
        xml_CreateAndAddAttributeNode(doc, "maxOccurs", std::to_string(std::max(count, 1)).c_str(),
                                      channels_seq);
        XmlNode* channel = xml_AddChildElement(doc, "xs:element", channels_seq);
        xml_CreateAndAddAttributeNode(doc, "name", "Channel", channel);
        XmlNode* channel_type = xml_AddChildElement(doc, "xs:complexType", channel);
        XmlNode* seq = xml_AddChildElement(doc, "xs:sequence", channel_type);
        // The common fields are the same in both views, so the view of kind serves for a mixed
        // schema too.
        xsd_AddTypeFields(doc, seq, chan_ViewType(static_cast<uint8_t>(kind)), 0, kCommonFields);
        // A channel holds the fields of one view: with two, either group.
        XmlNode* views = xml_AddChildElement(doc, last > kind ? "xs:choice" : "xs:sequence", seq);
        for (int k = kind; k <= last; ++k) {
          XmlNode* ref = xml_AddChildElement(doc, "xs:group", views);
          // A reference in XML Schema is a qualified name and takes the prefix, while the name of
          // a definition, as set above, is written without it.
          xml_CreateAndAddAttributeNode(doc, "ref", (ns_prefix + ":" + group_name(k)).c_str(), ref);
          xml_EndChildElement(doc, ref);
        }
        xml_EndChildElement(doc, views);
        // The extra fields follow the view's group in the sequence, matching the order in which
        // chan_StageChannelXml writes them.
        if (h.extra_type != nullptr) {
          unsigned char sample[kChannelConfigSize] = {};
          sample[offsetof(ChannelAnalogView, type)] = static_cast<uint8_t>(kind);
          if (const structs_type* et = h.extra_type(kind, 0, sample); et != nullptr)
            xsd_AddTypeFields(doc, seq, et, 0, 0);
        }
        // Added after the sequence, as XML Schema wants attributes behind the content model of a
        // complex type.
        XmlNode* id = xml_AddChildElement(doc, "xs:attribute", channel_type);
        xml_CreateAndAddAttributeNode(doc, "name", "id", id);
        xml_CreateAndAddAttributeNode(doc, "type", "xs:integer", id);
        xml_CreateAndAddAttributeNode(doc, "use", "required", id);
        // Ends the nodes from the inside out, each before its parent.
        for (XmlNode* n : {id, seq, channel_type, channel, channels_seq, channels_type, channels})
          xml_EndChildElement(doc, n);
      });
  // Released only now, since the builder passed to xsd_WriteSchema calls the hooks.
  lib.Release();
  return rc;
}
