import { Route, Routes } from "react-router";
import { Home } from "../screens/Home";
import { Search } from "../screens/Search";
import { SongListScreen } from "../screens/SongLists";
import { Favorites } from "../screens/Favorites";
import { SongScreen } from "../screens/SongScreen";
import { SongDetail } from "../screens/SongDetail";
import { LocalArtworks } from "../screens/LocalArtworks";
import { Glimmets } from "../screens/Glimmets";
import { ReportContent } from "../screens/ReportContent";
import { ForgotPassword, Login, Register, ResendConfirmation } from "../screens/Auth";
import { Profile, ProfileEdit } from "../screens/Profile";
import { AccountDeletion, AppInfo, Cleanup, Debug, LanguagePage } from "../screens/Settings";
import { ModelList } from "../screens/ModelList";
import { PiktoChat, PiktoSettings } from "../screens/Pikto";

/** Paths that match no route render nothing; the bars stay. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Home />} />
      <Route path="/search" element={<Search />} />
      <Route path="/search/chat" element={<PiktoChat />} />
      <Route path="/discover" element={<SongListScreen list="discover" />} />
      <Route path="/recently-voted" element={<SongListScreen list="recently-voted" />} />
      <Route path="/top-voted" element={<SongListScreen list="top-voted" />} />
      <Route path="/my-votes" element={<SongListScreen list="my-votes" />} />
      <Route path="/favorites" element={<Favorites />} />
      <Route path="/imagen" element={<SongScreen />} />
      <Route path="/song-provider" element={<SongDetail />} />
      <Route path="/song-provider/artworks" element={<LocalArtworks />} />
      <Route path="/glimmets" element={<Glimmets />} />
      <Route path="/report-content" element={<ReportContent />} />
      <Route path="/login" element={<Login />} />
      <Route path="/register" element={<Register />} />
      <Route path="/forgot-password" element={<ForgotPassword />} />
      <Route path="/resend-confirmation-email" element={<ResendConfirmation />} />
      <Route path="/profile" element={<Profile />} />
      <Route path="/profile/edit" element={<ProfileEdit />} />
      <Route path="/settings" element={<LanguagePage />} />
      <Route path="/cleanup" element={<Cleanup />} />
      <Route path="/debug" element={<Debug />} />
      <Route path="/settings/app-info" element={<AppInfo />} />
      <Route path="/settings/account-deletion" element={<AccountDeletion />} />
      <Route path="/settings/model-list" element={<ModelList />} />
      <Route path="/settings/pikto" element={<PiktoSettings />} />
      <Route path="*" element={null} />
    </Routes>
  );
}
